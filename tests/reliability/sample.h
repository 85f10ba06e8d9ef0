// How much of each campaign a build tries.
#pragma once

#include <cstddef>
#include <vector>

namespace reliability {

// Under the sanitizers and emulation a run of the tool costs ten to fifty
// times its native time, and the suite runs there for what only those builds
// find (memory faults, another word size and byte order), which a sample
// finds as well: every UPDATE_CAMPAIGN_STRIDE-th cut point or operation, with
// the first and the last, and every kind of operation on every device at
// least once. The native suite tries them all (stride 1).
#ifndef UPDATE_CAMPAIGN_STRIDE
#define UPDATE_CAMPAIGN_STRIDE 1
#endif
inline constexpr size_t kCampaignStride = UPDATE_CAMPAIGN_STRIDE;

// Whether a campaign of `count` tries makes the one at `index` (from 0).
inline bool campaign_tries(size_t index, size_t count) {
  return index % kCampaignStride == 0 || index + 1 == count;
}

// The part of `all` a campaign tries.
template <typename T>
std::vector<T> campaign_sample(const std::vector<T>& all) {
  std::vector<T> chosen;
  for (size_t i = 0; i < all.size(); ++i)
    if (campaign_tries(i, all.size())) chosen.push_back(all[i]);
  return chosen;
}

}  // namespace reliability
