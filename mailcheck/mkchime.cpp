// Writes the default new-mail sound: a short two-note chime as a WAV file.

#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

// Synthesises two decaying sine notes in memory, then writes them byte by byte, low byte first as
// WAV requires, so the host's byte order does not matter.
static void put16(FILE *f, uint16_t v) {
  fputc(v & 0xff, f);
  fputc(v >> 8, f);
}

static void put32(FILE *f, uint32_t v) {
  put16(f, (uint16_t)(v & 0xffff));
  put16(f, (uint16_t)(v >> 16));
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE.wav\n", argv[0]);
    return 2;
  }
  const int rate = 8000;
  const double notes[] = {880.0, 1318.5};
  const int noteSamples = rate * 18 / 100;
  std::vector<int16_t> samples;
  for (double freq : notes)
    for (int i = 0; i < noteSamples; i++) {
      double t = (double)i / rate;
      // The 40-sample (5 ms) ramp starts each note from zero, which avoids a click at the onset.
      double envelope = exp(-t * 12.0) * (i < 40 ? i / 40.0 : 1.0);
      samples.push_back((int16_t)(9000.0 * envelope * sin(2 * M_PI * freq * t)));
    }
  FILE *f = fopen(argv[1], "wb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  uint32_t dataBytes = (uint32_t)(samples.size() * 2);
  fputs("RIFF", f);
  // The RIFF size counts all after its own field: 36 header bytes plus data, here 2880 samples,
  // 5760 bytes, so 5796.
  put32(f, 36 + dataBytes);
  fputs("WAVEfmt ", f);
  put32(f, 16);
  put16(f, 1);  // PCM
  put16(f, 1);  // mono
  put32(f, rate);
  put32(f, rate * 2);
  put16(f, 2);
  put16(f, 16);
  fputs("data", f);
  put32(f, dataBytes);
  for (int16_t s : samples)
    put16(f, (uint16_t)s);
  if (fclose(f) != 0) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
