/* Temporary: the few Linux 2.4 kernel calls the endpoint uses, over the
 * host's sockets, until the stand-in kernel is in the tree. */
#ifndef YEX_TESTS_RX_KSHIM_LINUX_H
#define YEX_TESTS_RX_KSHIM_LINUX_H

#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

struct socket;
/* Bind is the one operation called through the table; the others are plain functions. */
struct proto_ops {
    int (*bind)(struct socket *sock, struct sockaddr *addr, int len);
};
struct socket {
    int fd;
    const struct proto_ops *ops;
};
int sock_create(int family, int type, int protocol, struct socket **res);
void sock_release(struct socket *sock);
int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);

typedef int mm_segment_t;
#define KERNEL_DS 1
/* Kernel and test buffers lie in one address space here, so switching the segment has nothing to
   do. */
static inline mm_segment_t get_fs(void) { return 0; }
static inline void set_fs(mm_segment_t) {}

/* One per host thread, handed out by kshim_current. Other threads set sigpending and write to
   wakefd, an eventfd that is polled beside the socket so that a signal ends a blocked receive. */
struct task_struct {
    int32_t pid;
    volatile int sigpending;
    int wakefd;
};
struct task_struct *kshim_current(void);

void do_gettimeofday(struct timeval *tv);

#include <semaphore.h>
struct semaphore {
    sem_t s;
};
/* The count starts at val: with 1 the semaphore works as a mutex, with 0 the first down waits for
   an up. */
void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
void up(struct semaphore *sem);

#endif
