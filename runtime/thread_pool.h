// The thread pool: work items queued from any thread and run in queue order by
// the threads that joined the pool with QeshThreadPool_AddThread. With no
// thread in the pool, an item runs at once on the queuing thread.
#pragma once

struct QeshThreadPool;

using QeshThreadPool_Handler = void (*)(QeshThreadPool* pool, void* data);

QeshThreadPool* QeshThreadPool_Create();
// The body of a pool thread: runs work until the pool is destroyed.
void QeshThreadPool_AddThread(QeshThreadPool* pool);
// Queues callback(pool, data). Any thread. The data stays the caller's.
void QeshThreadPool_QueueWork(QeshThreadPool* pool, void* data, QeshThreadPool_Handler callback);
// Stops the threads, waits until the last has left and frees the pool. Items
// still queued are not run.
void QeshThreadPool_Destroy(QeshThreadPool* pool);

// True once QeshThreadPool_Destroy has begun. Any thread.
bool QeshThreadPool_IsShuttingDown(QeshThreadPool* pool);
// The number of threads currently in the pool. Any thread.
int QeshThreadPool_GetThreadCount(QeshThreadPool* pool);
