#pragma once
#include <linux24/slab.h>
