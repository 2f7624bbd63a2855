// Kernel memory: kmalloc/kfree and vmalloc/vfree, counted per kind.
#pragma once
#include <linux24/types.h>

#define __GFP_WAIT 0x01
#define __GFP_HIGH 0x02
#define __GFP_IO 0x04
#define __GFP_HIGHMEM 0x08
#define __GFP_FS 0x10
#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOFS (__GFP_HIGH | __GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_HIGH | __GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_USER GFP_KERNEL

typedef struct { unsigned long pgprot; } pgprot_t;
#define PAGE_KERNEL ((pgprot_t){0x63})

// Largest kmalloc block of 2.4 (128 KB); larger requests fail.
#define LX_KMALLOC_MAX 131072
// Room for vmalloc blocks on i386 (128 MB); a larger request can never be
// met and fails at once.
#define VMALLOC_RESERVE (128UL << 20)

extern "C" {
void *kmalloc(size_t size, int flags);
void kfree(const void *p);
void *__vmalloc(unsigned long size, int gfp_mask, pgprot_t prot);
void *vmalloc(unsigned long size);
void vfree(void *p);
extern unsigned long num_physpages;
}
