/* Locks of the Rx layer.  The uniprocessor build relies on the kernel's
 * non-preemptive scheduling and has none: every operation below is empty
 * there.  The multiprocessor build has real mutexes (a kernel semaphore
 * with the owner's pid) and condition variables (a wait queue). */
#ifndef YEX_RX_KMUTEX_H
#define YEX_RX_KMUTEX_H

#ifdef YEX_MP

#include "rx/LINUX/rx_kmutex_mp.h"

#define MUTEX_INIT(m, name) rxi_MutexInit(m)
#define MUTEX_DESTROY(m) ((void)0)
#define MUTEX_ENTER(m) rxi_MutexEnter(m)
#define MUTEX_EXIT(m) rxi_MutexExit(m)
#define CV_INIT(cv, name) rxi_CondInit(cv)
#define CV_DESTROY(cv) ((void)0)
#define CV_WAIT(cv, m) rxi_CondWait(cv, m)
#define CV_SIGNAL(cv) rxi_CondSignal(cv)
#define CV_BROADCAST(cv) rxi_CondBroadcast(cv)
/* A counter the mutex guards: one atomic add does what taking the mutex
 * around it would, without making every packet of every call queue on the
 * one statistics mutex.  (A counter changed this way is changed this way
 * everywhere.) */
#define rx_MutexIncrement(obj, mutex) ((void)__atomic_add_fetch(&(obj), 1, __ATOMIC_RELAXED))
#define rx_MutexAdd(obj, n, mutex) ((void)__atomic_add_fetch(&(obj), (n), __ATOMIC_RELAXED))

#else

#define MUTEX_INIT(m, name) ((void)0)
#define MUTEX_DESTROY(m) ((void)0)
#define MUTEX_ENTER(m) ((void)0)
#define MUTEX_EXIT(m) ((void)0)
#define CV_INIT(cv, name) ((void)0)
#define CV_DESTROY(cv) ((void)0)
#define CV_WAIT(cv, m) ((void)0)
#define CV_SIGNAL(cv) ((void)0)
#define CV_BROADCAST(cv) ((void)0)
#define rx_MutexIncrement(obj, mutex) ((obj)++)
#define rx_MutexAdd(obj, n, mutex) ((obj) += (n))
#define osirx_AssertMine(m, text) ((void)0)

#endif

#endif
