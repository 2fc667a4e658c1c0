#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/brivel-proxy/cli.hpp"
#include "metrics/metrics.hpp"

int main(int argc, char** argv) {
  // Responses are buffered whole for inspection: per-request blocks of up to
  // a few MiB come and go all the time. glibc would hand the top of each
  // worker's heap back to the kernel after every such request and fault the
  // pages in again on the next one; keeping up to 32 MiB of free heap per
  // arena and serving blocks below 4 MiB from the heap avoids that churn.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // Every metric exists from the start, whichever command runs.
  (void)brivel::metrics::M();
  std::vector<std::string> args(argv, argv + argc);
  const int status = brivel::cmd::Main(args);
  std::cout.flush();
  return status;
}
