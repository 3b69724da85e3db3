#include "runtime/thread_pool.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "runtime/linked_list.h"
#include "runtime/thread_checks.h"

namespace {

struct WorkItem {
  QeshThreadPool_Handler callback;
  void* data;
};

}  // namespace

// An idle thread waits on a signal of its own, and new work wakes the thread
// that went idle last: a client that sends one request after another then
// finds the same thread, with its caches (and its allocator arena) still
// warm, instead of each request landing on a cold core in turn. No queued
// item is ever left waiting: a thread looks at the queue before it goes
// idle, and every item queued while none is idle is taken by the next one
// that finishes its work.
struct IdleThread {
  std::condition_variable_any signal;
  bool woken = false;
};

struct QeshThreadPool {
  QeshMutex lock{QeshLockRank::kThreadPool};  // guards everything below
  std::condition_variable_any exit_signal;
  QeshLinkedList* queue = QeshLinkedList_Create();
  std::vector<IdleThread*> idle;  // the one that went idle last at the back
  int thread_count = 0;
  int shutdown = 0;
};

QeshThreadPool* QeshThreadPool_Create() { return new QeshThreadPool(); }

void QeshThreadPool_AddThread(QeshThreadPool* pool) {
  IdleThread self;
  std::unique_lock<QeshMutex> guard(pool->lock);
  ++pool->thread_count;
  while (pool->shutdown == 0) {
    auto* item = static_cast<WorkItem*>(QeshLinkedList_RemoveHead(pool->queue));
    if (item == nullptr) {
      self.woken = false;
      pool->idle.push_back(&self);
      self.signal.wait(guard, [&self] { return self.woken; });
      continue;
    }
    guard.unlock();
    try {
      item->callback(pool, item->data);
    } catch (...) {
      std::fprintf(stderr, "[QeshThreadPool_AddThread] wi->Callback error!!\n");
    }
    delete item;
    guard.lock();
  }
  if (--pool->thread_count == 0) pool->exit_signal.notify_all();
}

namespace {

// Lock held.
void WakeIdleThread(QeshThreadPool* pool) {
  IdleThread* thread = pool->idle.back();
  pool->idle.pop_back();
  thread->woken = true;
  thread->signal.notify_one();
}

}  // namespace

void QeshThreadPool_QueueWork(QeshThreadPool* pool, void* data, QeshThreadPool_Handler callback) {
  {
    std::lock_guard<QeshMutex> guard(pool->lock);
    if (pool->thread_count != 0) {
      QeshLinkedList_AddTail(pool->queue, new WorkItem{callback, data});
      if (!pool->idle.empty()) WakeIdleThread(pool);
      return;
    }
  }
  // No thread has joined (yet): the work runs here, before this returns.
  callback(pool, data);
}

void QeshThreadPool_Destroy(QeshThreadPool* pool) {
  {
    std::unique_lock<QeshMutex> guard(pool->lock);
    pool->shutdown = 1;
    while (!pool->idle.empty()) WakeIdleThread(pool);
    pool->exit_signal.wait(guard, [pool] { return pool->thread_count == 0; });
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
  std::lock_guard<QeshMutex> guard(pool->lock);
  return pool->shutdown != 0;
}

int QeshThreadPool_GetThreadCount(QeshThreadPool* pool) {
  std::lock_guard<QeshMutex> guard(pool->lock);
  return pool->thread_count;
}
