/* A host program built against the installed library: it starts and stops
   the library once and reads the version. */
#include <stdio.h>

#include <velorin.h>

int main(void) {
  if (OrvaneGetSdkVersion() != 921856) {
    fprintf(stderr, "unexpected version %d\n", (int)OrvaneGetSdkVersion());
    return 1;
  }
  if (OrvaneInitialize() != ORVANE_SUCCESS || OrvaneIsInitialized() != 1) {
    fprintf(stderr, "initialize failed\n");
    return 1;
  }
  if (OrvaneDeinitialize() != ORVANE_SUCCESS) {
    fprintf(stderr, "deinitialize failed\n");
    return 1;
  }
  printf("velorin %s ok\n", OrvaneGetErrorCodeName(ORVANE_SUCCESS));
  return 0;
}
