// What the data cache's files share among themselves: the stream helpers
// of both back ends and small pieces of the status entry they look at.
#pragma once
#include "yex_dcache.h"

// A fetch-data stream that announces more bytes than were asked for (or a
// negative length) is refused: the reply cannot be a sound answer, and its
// bytes must never be written past the chunk.
#define YEX_DC_BADLENGTH (-451)

// The file belongs to a foreign cell (its fetch stream may have several
// blocks).
int yexi_dcForeign(struct VCache *avc);

// Reads the length word of a fetch-data stream: 0, or nonzero with *code
// the call's error (-1 when it has none). For a foreign file the top bit
// says another block follows.
int yexi_dcReadLength(struct RxCall *acall, int foreign, int32_t *length, int *moreData, int *code);

// Readers that wait for fetched data (DFWaiting) are woken on the record's
// valid position.
void yexi_dcWakeReaders(struct DCache *adc);

// The store-behind release: once the server's last packet carries status
// bit 1 and a wake flag is still set, the close waiting for this store may
// go.
void yexi_dcMaybeWake(struct RxCall *acall, struct VCache *avc, int *shouldWake);

// Replacement's check of a victim held once (caller holds yex_xdcache for
// writing, which is given up around the look at the file's status entry):
// 1 when the chunk must stay, because another holder took it meanwhile, or
// its file is open or mapped (first pass only), or it holds unstored data.
int yexi_dcKeepVictim(struct DCache *tdc, int phase);

// No slot tables yet (the data cache is not started): no file has chunks.
static inline int yexi_dcNoSlots(void)
{
    return yex_dvhashTbl == nullptr;
}

// The largest directory the format allows (its one chunk).
int32_t yexi_dcDirMax(void);
