#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Agglomerative clustering with centroid linkage on Euclidean distance. `data` holds n points
// of `dim` doubles, row-major. On success `out` receives n - 1 merge rows of four doubles, in
// merge order: the smaller and the larger merged cluster number (points are 0 … n - 1, the
// cluster of row s is n + s), the distance between their centroids, and the new cluster's size.
// Returns 0 on success (nothing is written for n of 0 or 1); 1 for a null pointer or a zero
// dimension; 2 when n or dim reaches 2^31; 3 when outLen < 4(n - 1); 4 when memory runs out;
// 5 for a distance that is not a number; 255 for any other failure. `out` is written only on
// success.
int32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t n, uint64_t dim, double* out,
                                             uint64_t outLen);

#ifdef __cplusplus
}
#endif
