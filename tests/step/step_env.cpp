// Registers the page-pool environment once for the whole program.
#include "step_fixture.h"

#if defined(NMB_BACKEND_CPU)
namespace {
const auto* const g_pagedEnvironment = ::testing::AddGlobalTestEnvironment(new step_test::PagedEnvironment);
}  // namespace
#endif
