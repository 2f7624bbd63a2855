/* Circular doubly-linked queues.  Every record kept on a queue begins with
 * a struct rx_queue, so a queue element converts to its record by a cast. */
#ifndef YEX_RX_QUEUE_H
#define YEX_RX_QUEUE_H

struct rx_queue {
    struct rx_queue *next;
    struct rx_queue *prev;
};

static inline void queue_Init(struct rx_queue *q)
{
    q->next = q->prev = q;
}

static inline int queue_IsEmpty(const struct rx_queue *q)
{
    return q->next == q;
}

static inline int queue_IsNotEmpty(const struct rx_queue *q)
{
    return q->next != q;
}

/* insert e right after at */
static inline void queue_InsertAfter(struct rx_queue *at, struct rx_queue *e)
{
    e->next = at->next;
    e->prev = at;
    at->next->prev = e;
    at->next = e;
}

/* insert e right before at */
static inline void queue_InsertBefore(struct rx_queue *at, struct rx_queue *e)
{
    e->prev = at->prev;
    e->next = at;
    at->prev->next = e;
    at->prev = e;
}

static inline void queue_Append(struct rx_queue *q, struct rx_queue *e)
{
    queue_InsertBefore(q, e);
}

static inline void queue_Prepend(struct rx_queue *q, struct rx_queue *e)
{
    queue_InsertAfter(q, e);
}

static inline void queue_Remove(struct rx_queue *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = e->prev = 0;
}

static inline struct rx_queue *queue_First(const struct rx_queue *q)
{
    return q->next;
}

static inline struct rx_queue *queue_Last(const struct rx_queue *q)
{
    return q->prev;
}

static inline int queue_IsEnd(const struct rx_queue *q, const struct rx_queue *e)
{
    return e == q;
}

/* number of elements (walks the queue) */
static inline int queue_Count(const struct rx_queue *q)
{
    int n = 0;
    for (const struct rx_queue *e = q->next; e != q; e = e->next)
        n++;
    return n;
}

#endif
