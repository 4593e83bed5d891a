/* Included ahead of every libimagequant file in the Windows build (gcc
 * -include): its qsort calls go to merge_qsort, which puts the elements in
 * the order the Linux build's C library gives them. */
#ifndef FLIC_MERGE_QSORT_H
#define FLIC_MERGE_QSORT_H

#include <stdlib.h>

void merge_qsort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *));

#define qsort merge_qsort

#endif
