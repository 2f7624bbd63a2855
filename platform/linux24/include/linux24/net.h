// Kernel sockets over real host UDP sockets. Each instance of the layer
// (each process) has a host address of its own in 127.0.0.0/8 (setting
// LINUX24_HOST_ADDR, else derived from the process id): a bind to any
// address binds that one, so instances keep the fixed ports side by side.
// Datagrams pass the fault switch (lx_net_set_faults, linux24/harness.h)
// on the way out.
#pragma once
#include <linux24/sched.h>

// PF_INET and AF_INET are glibc's (the same numbers).
// sockaddr_in, in_addr, msghdr and iovec are glibc's, whose i386 layout is
// the kernel's.

typedef enum { SS_FREE = 0, SS_UNCONNECTED, SS_CONNECTING, SS_CONNECTED, SS_DISCONNECTING } socket_state;

struct socket;
struct sock; // the layer's own record behind a socket
struct scm_cookie;

struct proto_ops {
    int family;
    int (*release)(struct socket *sock);
    int (*bind)(struct socket *sock, struct sockaddr *umyaddr, int sockaddr_len);
    int (*connect)(struct socket *sock, struct sockaddr *uservaddr, int sockaddr_len, int flags);
    int (*getname)(struct socket *sock, struct sockaddr *uaddr, int *usockaddr_len, int peer);
    int (*setsockopt)(struct socket *sock, int level, int optname, char *optval, int optlen);
    int (*sendmsg)(struct socket *sock, struct msghdr *m, int total_len, struct scm_cookie *scm);
    int (*recvmsg)(struct socket *sock, struct msghdr *m, int total_len, int flags, struct scm_cookie *scm);
};

struct socket {
    socket_state state;
    unsigned long flags;
    struct proto_ops *ops;
    struct inode *inode;
    void *fasync_list;
    struct file *file;
    struct sock *sk;
    wait_queue_head_t wait;
    short type;
    unsigned char passcred;
};

extern "C" {
// 0 and *res, or -errno. Only PF_INET datagram (UDP) sockets exist.
int sock_create(int family, int type, int protocol, struct socket **res);
void sock_release(struct socket *sock);
// Bytes sent or -errno. The iovecs are read directly (the layer's "user"
// and "kernel" memory are one address space); the destination is msg_name.
int sock_sendmsg(struct socket *sock, struct msghdr *msg, int len);
// Blocks (giving up the emulated CPU and the kernel lock) until a datagram
// arrives or a signal is pending: then -ERESTARTSYS. MSG_DONTWAIT: -EAGAIN
// when nothing is queued. Fills msg_name with the sender when given.
int sock_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags);
}
