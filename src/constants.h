// The compiled side's constants that more than one file reads, or that the
// R layer needs too, each written once with its reason. R reads them through
// tavi_constants() (interface.cpp) instead of typing them again; constants
// that tune one file's own work (the engine's budgets, the sorting networks'
// sizes) stay beside the code they tune.

#ifndef TAVI_CONSTANTS_H
#define TAVI_CONSTANTS_H

// The library's own value for log(0); sums of it are never clamped.
constexpr double LOG_ZERO = -1e50;
// An lpr entry strictly below this (-Inf included) counts as log(0) when the
// interval table is built, and there only: lpr and upr entries enter the
// chain's sums as they are. A score below it is a sum that holds a log(0)
// term, which the user API reports as -Inf (log_zero.h).
constexpr double LOG_ZERO_LIMIT = -1e49;
// The log-zero rule by scaling (log_zero.h): multiplying by 2^862 and then
// by 2^-862 gives back every double of magnitude below 2^162 bit for bit
// (scaling by a power of two is exact while nothing overflows, subnormals,
// signed zeros and NaN payloads included) and turns every larger one into
// the infinity of its sign. 2^162 is about 5.8e48, so every sum below
// LOG_ZERO_LIMIT becomes -Inf; the R layer takes this way only when no score
// can lie between 2^162 and the limit in magnitude.
constexpr double LOG_ZERO_SCALE_UP = 0x1p862;
constexpr double LOG_ZERO_SCALE_DOWN = 0x1p-862;

// How many covariates pass between two progress lines of taviccore().
constexpr int PROGRESS_STEP = 100000;

// The search numbers all orderings of k groups in lexicographic order, in
// doubles: exact up to 18! (below 2^53; 19! is not).
constexpr int MAX_LEX_GROUPS = 18;
// Near ties a covariate may keep when the search takes it again with more
// room (R/search.R asks for no more): 2^24 of them take 384 MB of scratch
// and result.
constexpr int MAX_NEAR_TIES = 1 << 24;
// Places of the search's top list: it is kept sorted by insertion, an
// ordering that enters moving up to that many entries, so its cost grows
// with the list; and 4 places + 64 near ties must stay an int. A caller
// that wants a longer list scores all orderings instead.
constexpr int MAX_SEARCH_KEEP = 1000000;

#endif
