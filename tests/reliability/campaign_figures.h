// The campaigns' figures in docs/reliability.md, written there by the
// campaigns themselves and held to by every run of them.
//
// How a campaign publishes its figures: each of its tests, once it has them,
// makes one call with the cells of its row,
//
//   publish_figures({std::to_string(runs), std::to_string(failures), ...});
//
// The row "| NAME | runs | failures | ... |" (NAME: the test's parameter name,
// or the test's own name when it has none) belongs to the doc's block named
// after the test's suite, without the instantiation's prefix:
//
//   <!-- figures:PowerCutCampaign -->
//
//   | Scenario | cut points | ... |     the table's header, written by hand
//   |---|---|...|
//   | Install | 142 | ... |            one row per test, written by the tests
//
//   <!-- /figures:PowerCutCampaign -->
//
// A new campaign adds its block with the header to the doc and rewrites it.
// Without RELIABILITY_FIGURES the call fails the test when the doc's row is
// missing or differs from the run's, or when the block holds a row that no
// test of the suite writes, naming the rows and the command that rewrites
// them. Figures that depend on timing (real processes racing, say) go into a
// block opened with `<!-- figures:NAME timing -->`: of those, only which rows
// there are is compared. With RELIABILITY_FIGURES=rewrite the call writes
// its row into the doc in place instead (and drops the rows no test writes):
//
//   RELIABILITY_FIGURES=rewrite build/update_tests --gtest_filter='Reliability/*Campaign*'
#pragma once

#include <string>
#include <vector>

namespace reliability {

void publish_figures(const std::vector<std::string>& cells);

}  // namespace reliability
