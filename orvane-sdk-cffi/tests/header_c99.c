/* The public header as a C99 translation unit sees it. */
#include "velorin.h"
#include "velorin.h" /* a second inclusion is harmless */

int velorin_header_c99_probe(void);
int velorin_header_c99_probe(void) { return ORVANE_SUCCESS; }
