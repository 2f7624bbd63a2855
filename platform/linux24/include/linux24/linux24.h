// Everything module code usually needs from the stand-in kernel.
#pragma once
#include <linux24/types.h>
#include <linux24/kernel.h>
#include <linux24/slab.h>
#include <linux24/spinlock.h>
#include <linux24/time.h>
#include <linux24/timer.h>
#include <linux24/uaccess.h>
#include <linux24/module.h>
#include <linux24/net.h>
#include <linux24/syscalls.h>
#include <linux24/sched.h>
#include <linux24/fs.h>
#include <linux24/mm.h>
