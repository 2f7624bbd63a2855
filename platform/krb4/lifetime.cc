/*
 * Converts between a ticket's one-byte lifetime code and seconds: low codes count five-minute
 * units, and higher ones index a table that is filled on first use and read through
 * krb_fixed_lifetime by both directions. Turning a time span into a code rounds up, so the ticket
 * lasts at least as long as asked.
 */
#include <cmath>

#include "krb.h"

// The table grows by the same factor at every step, from 38400 seconds to
// 30 days in 63 steps, each entry rounded to the nearest second.
static uint32_t tkt_lifetimes[TKTLIFENUMFIXED];
static int tkt_lifetimes_ready;

static void make_lifetimes(void)
{
  double ratio = std::log((double)MAXTKTLIFETIME / 38400.0) / (TKTLIFENUMFIXED - 1);
  for (int i = 0; i < TKTLIFENUMFIXED; i++)
    tkt_lifetimes[i] = (uint32_t)std::floor(38400.0 * std::exp(i * ratio) + 0.5);
  tkt_lifetimes_ready = 1;
}

uint32_t krb_fixed_lifetime(int index)
{
  if (!tkt_lifetimes_ready)
    make_lifetimes();
  if (index < 0 || index >= TKTLIFENUMFIXED)
    return 0;
  return tkt_lifetimes[index];
}

uint32_t krb_life_to_time(uint32_t start, int life)
{
  life &= 0xff;
  if (life == TKTLIFENOEXPIRE)
    return NEVERDATE;
  if (life < TKTLIFEMINFIXED)
    return start + (uint32_t)life * 5 * 60;
  if (life > TKTLIFEMAXFIXED)
    return start + MAXTKTLIFETIME;
  return start + krb_fixed_lifetime(life - TKTLIFEMINFIXED);
}

int krb_time_to_life(uint32_t start, uint32_t end)
{
  if (end >= NEVERDATE)
    return TKTLIFENOEXPIRE;
  int64_t lifetime = (int64_t)end - (int64_t)start;
  if (lifetime > MAXTKTLIFETIME || lifetime <= 0)
    return 0;
  // Rounds up to whole five-minute units: 300 seconds gives (300 + 299) / 300 = 1, and 301 gives
  // 600 / 300 = 2.
  if (lifetime < krb_fixed_lifetime(0))
    return (int)((lifetime + 5 * 60 - 1) / (5 * 60));
  for (int i = 0; i < TKTLIFENUMFIXED; i++)
    if (lifetime <= krb_fixed_lifetime(i))
      return TKTLIFEMINFIXED + i;
  return 0;
}
