// The package's counter-based random stream, shared by the relabellings of
// src/relabel.cpp and src/null_max.cpp and the tie-breaking of
// src/gather.cpp: every draw is a
// function of (seed, covariate, draw) alone, so no chunking or process
// changes it.

#ifndef TAVI_STREAM_H
#define TAVI_STREAM_H

#include <cstdint>

#include <R.h>
#include <Rinternals.h>

#include "checks.h"

// A counter-based random stream: the splitmix64 output function applied to a
// Weyl sequence whose start is a bijective hash of (seed, covariate, draw).
// Any covariate's relabelling of any draw can be made on its own, so the
// result does not depend on how covariates are cut into chunks or which
// process makes them.
constexpr std::uint64_t WEYL_STEP = 0x9e3779b97f4a7c15ULL;

inline std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Each 64-bit output gives two 32-bit draws, the high half first.
struct random_stream {
  std::uint64_t state;
  std::uint32_t spare;
  bool has_spare;
};

// Covariate and draw numbers are below 2^32, so (covariate, draw) packs into
// one word without collisions, and distinct words give distinct starts.
inline random_stream stream_start(std::uint64_t key, std::uint64_t covariate,
                                         std::uint32_t draw) {
  return random_stream{mix64(key ^ mix64((covariate << 32) | draw)), 0, false};
}

inline std::uint32_t next32(random_stream* s) {
  if (s->has_spare) {
    s->has_spare = false;
    return s->spare;
  }
  s->state += WEYL_STEP;
  const std::uint64_t z = mix64(s->state);
  s->spare = static_cast<std::uint32_t>(z);
  s->has_spare = true;
  return static_cast<std::uint32_t>(z >> 32);
}

// A uniform integer in 0..bound-1 (bound >= 1): Lemire's multiply-shift with
// rejection of the few low products that would favour some values.
inline std::uint32_t bounded(random_stream* s, std::uint32_t bound) {
  std::uint64_t m = static_cast<std::uint64_t>(next32(s)) * bound;
  std::uint32_t low = static_cast<std::uint32_t>(m);
  if (low < bound) {
    const std::uint32_t floor = static_cast<std::uint32_t>(-bound) % bound;
    while (low < floor) {
      m = static_cast<std::uint64_t>(next32(s)) * bound;
      low = static_cast<std::uint32_t>(m);
    }
  }
  return static_cast<std::uint32_t>(m >> 32);
}

// The key of the random streams from `seed` (two integers, neither NA),
// checked: what every relabelling of the same seed shares.
inline std::uint64_t stream_key(SEXP seed) {
  check_type(seed, INTSXP, "seed");
  if (XLENGTH(seed) != 2)
    Rf_error("`seed` has %lld elements, but it must hold 2 integers",
             static_cast<long long>(XLENGTH(seed)));
  const int* sd = INTEGER(seed);
  if (sd[0] == NA_INTEGER || sd[1] == NA_INTEGER)
    Rf_error("`seed[%d]` is NA", sd[0] == NA_INTEGER ? 1 : 2);
  return mix64((static_cast<std::uint64_t>(static_cast<std::uint32_t>(sd[0])) << 32 |
                static_cast<std::uint32_t>(sd[1])) ^ WEYL_STEP);
}

#endif
