/* A qsort for the Windows build of libimagequant that orders elements the
 * way the Linux build's does. There qsort is a top-down merge sort: the
 * first half (count / 2 elements) and the rest are sorted, then merged, the
 * first half's element taken while compare(first, second) <= 0.
 * libimagequant's comparators never answer 0 for equal keys (popularity,
 * distance), so equal elements end up in an order that depends on every
 * comparison made: only the same sequence of comparisons gives the same
 * palette. The C runtime's qsort on Windows is a quicksort, and orders them
 * otherwise.
 *
 * The merge goes through a buffer of count elements; when it cannot be had,
 * an insertion sort orders them (equal elements may then come in another
 * order). */
#include <stdlib.h>
#include <string.h>

static void merge_sort(char *base, char *tmp, size_t count, size_t size,
                       int (*compare)(const void *, const void *))
{
    size_t n1, n2;
    char *b1, *b2, *out;

    if (count <= 1)
        return;
    n1 = count / 2;
    n2 = count - n1;
    b1 = base;
    b2 = base + n1 * size;
    merge_sort(b1, tmp, n1, size, compare);
    merge_sort(b2, tmp, n2, size, compare);

    out = tmp;
    while (n1 > 0 && n2 > 0) {
        if (compare(b1, b2) <= 0) {
            memcpy(out, b1, size);
            b1 += size;
            n1--;
        } else {
            memcpy(out, b2, size);
            b2 += size;
            n2--;
        }
        out += size;
    }
    /* What is left of the first half goes before the second half's rest,
     * which is in place already. */
    if (n1 > 0)
        memcpy(out, b1, n1 * size);
    memcpy(base, tmp, (count - n2) * size);
}

static void insertion_sort(char *base, size_t count, size_t size,
                           int (*compare)(const void *, const void *), char *hold)
{
    size_t i, j;
    for (i = 1; i < count; i++) {
        memcpy(hold, base + i * size, size);
        for (j = i; j > 0 && compare(base + (j - 1) * size, hold) > 0; j--)
            memcpy(base + j * size, base + (j - 1) * size, size);
        memcpy(base + j * size, hold, size);
    }
}

void merge_qsort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *))
{
    char *tmp;
    if (count <= 1 || size == 0)
        return;
    tmp = malloc(count * size);
    if (tmp) {
        merge_sort(base, tmp, count, size, compare);
        free(tmp);
        return;
    }
    tmp = malloc(size);
    if (!tmp)
        return;
    insertion_sort(base, count, size, compare, tmp);
    free(tmp);
}
