// Spin locks and reader/writer spin locks.
// Uniprocessor build: no-ops (only one task runs kernel code at a time,
// under the emulated CPU). Multiprocessor build (YEX_MP): real spin locks.
#pragma once
#include <linux24/types.h>
#include <sched.h>

typedef struct { volatile unsigned int lock; } spinlock_t;
typedef struct { volatile int lock; } rwlock_t;
#define SPIN_LOCK_UNLOCKED ((spinlock_t){0})
#define RW_LOCK_UNLOCKED ((rwlock_t){0})
#define spin_lock_init(x) do { (x)->lock = 0; } while (0)
#define rwlock_init(x) do { (x)->lock = 0; } while (0)

#ifdef YEX_MP
static inline void spin_lock(spinlock_t *l)
{
    while (__atomic_exchange_n(&l->lock, 1u, __ATOMIC_ACQUIRE))
        sched_yield();
}
static inline void spin_unlock(spinlock_t *l) { __atomic_store_n(&l->lock, 0u, __ATOMIC_RELEASE); }
static inline int spin_trylock(spinlock_t *l) { return !__atomic_exchange_n(&l->lock, 1u, __ATOMIC_ACQUIRE); }
static inline void read_lock(rwlock_t *l)
{
    for (;;) {
        int v = __atomic_load_n(&l->lock, __ATOMIC_RELAXED);
        if (v >= 0 && __atomic_compare_exchange_n(&l->lock, &v, v + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        sched_yield();
    }
}
static inline void read_unlock(rwlock_t *l) { __atomic_sub_fetch(&l->lock, 1, __ATOMIC_RELEASE); }
static inline void write_lock(rwlock_t *l)
{
    for (;;) {
        int v = 0;
        if (__atomic_compare_exchange_n(&l->lock, &v, -1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        sched_yield();
    }
}
static inline void write_unlock(rwlock_t *l) { __atomic_store_n(&l->lock, 0, __ATOMIC_RELEASE); }
#else
static inline void spin_lock(spinlock_t *) {}
static inline void spin_unlock(spinlock_t *) {}
static inline int spin_trylock(spinlock_t *) { return 1; }
static inline void read_lock(rwlock_t *) {}
static inline void read_unlock(rwlock_t *) {}
static inline void write_lock(rwlock_t *) {}
static inline void write_unlock(rwlock_t *) {}
#endif

// Interrupts: timer functions run on the timer thread under the emulated
// CPU (uniprocessor) or concurrently (multiprocessor), never in the middle
// of a task's code, so masking interrupts has nothing to do.
#define spin_lock_irq(l) spin_lock(l)
#define spin_unlock_irq(l) spin_unlock(l)
#define spin_lock_irqsave(l, f) do { (f) = 0; spin_lock(l); } while (0)
#define spin_unlock_irqrestore(l, f) do { (void)(f); spin_unlock(l); } while (0)
#define spin_lock_bh(l) spin_lock(l)
#define spin_unlock_bh(l) spin_unlock(l)
#define read_lock_irqsave(l, f) do { (f) = 0; read_lock(l); } while (0)
#define read_unlock_irqrestore(l, f) do { (void)(f); read_unlock(l); } while (0)
#define write_lock_irqsave(l, f) do { (f) = 0; write_lock(l); } while (0)
#define write_unlock_irqrestore(l, f) do { (void)(f); write_unlock(l); } while (0)
#define write_lock_irq(l) write_lock(l)
#define write_unlock_irq(l) write_unlock(l)
#define cli() do {} while (0)
#define sti() do {} while (0)
#define save_flags(f) do { (f) = 0; } while (0)
#define restore_flags(f) do { (void)(f); } while (0)
#define local_irq_save(f) save_flags(f)
#define local_irq_restore(f) restore_flags(f)
