#pragma once

namespace torch {
class Library;
}

// Small tensor operations as a decoder step makes them on one row or a few values: a token's
// embedding, the argmax of a few logits, a decision's conversion to int32, the stacking of two
// layers' states. libtorch spends a few microseconds on each in dispatch and iterator set-up,
// several times what copying the values costs. Each operator runs its case by hand and hands
// anything else to libtorch's own operation, with the same result.
namespace sonmark::OneRowOperations {

// Defines sonmark::embedding, argmax, to and stack, with the schemas of libtorch's operations.
void define(torch::Library& library);

}  // namespace sonmark::OneRowOperations
