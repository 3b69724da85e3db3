#include "runtime/thread_pool.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "runtime/linked_list.h"

namespace {

struct WorkItem {
  QeshThreadPool_Handler callback;
  void* data;
};

}  // namespace

// The work signal is a count without a ceiling: one per queued item and one per
// thread to be woken at shutdown, so that every queued item is taken however
// many pile up while the threads are busy.
struct QeshThreadPool {
  std::mutex lock;  // guards everything below
  std::condition_variable work_signal;
  std::condition_variable exit_signal;
  QeshLinkedList* queue = QeshLinkedList_Create();
  long signals = 0;
  int thread_count = 0;
  int shutdown = 0;
};

QeshThreadPool* QeshThreadPool_Create() { return new QeshThreadPool(); }

void QeshThreadPool_AddThread(QeshThreadPool* pool) {
  std::unique_lock<std::mutex> guard(pool->lock);
  ++pool->thread_count;
  for (;;) {
    pool->work_signal.wait(guard, [pool] { return pool->signals > 0; });
    --pool->signals;
    auto* item = static_cast<WorkItem*>(QeshLinkedList_RemoveHead(pool->queue));
    bool shutting_down = pool->shutdown != 0;
    if (item != nullptr) {
      guard.unlock();
      if (!shutting_down) {
        try {
          item->callback(pool, item->data);
        } catch (...) {
          std::fprintf(stderr, "[QeshThreadPool_AddThread] wi->Callback error!!\n");
        }
      }
      delete item;
      guard.lock();
    }
    if (pool->shutdown != 0) break;
  }
  if (--pool->thread_count == 0) pool->exit_signal.notify_all();
}

void QeshThreadPool_QueueWork(QeshThreadPool* pool, void* data, QeshThreadPool_Handler callback) {
  {
    std::lock_guard<std::mutex> guard(pool->lock);
    if (pool->thread_count != 0) {
      QeshLinkedList_AddTail(pool->queue, new WorkItem{callback, data});
      ++pool->signals;
      pool->work_signal.notify_one();
      return;
    }
  }
  // No thread has joined (yet): the work runs here, before this returns.
  callback(pool, data);
}

void QeshThreadPool_Destroy(QeshThreadPool* pool) {
  {
    std::unique_lock<std::mutex> guard(pool->lock);
    pool->shutdown = 1;
    if (pool->thread_count > 0) {
      pool->signals += pool->thread_count;
      pool->work_signal.notify_all();
      pool->exit_signal.wait(guard, [pool] { return pool->thread_count == 0; });
    }
  }
  // Items still queued never run; their data stays the callers', the item
  // records are ours.
  while (!QeshLinkedList_IsEmpty(pool->queue)) {
    delete static_cast<WorkItem*>(QeshLinkedList_RemoveHead(pool->queue));
  }
  QeshLinkedList_Destroy(pool->queue);
  delete pool;
}

bool QeshThreadPool_IsShuttingDown(QeshThreadPool* pool) {
  std::lock_guard<std::mutex> guard(pool->lock);
  return pool->shutdown != 0;
}

int QeshThreadPool_GetThreadCount(QeshThreadPool* pool) {
  std::lock_guard<std::mutex> guard(pool->lock);
  return pool->thread_count;
}
