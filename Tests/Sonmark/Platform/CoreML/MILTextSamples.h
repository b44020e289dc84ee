#pragma once

// model.mil texts written by hand in the forms the compilers write, read by the reader's tests
// and written back by the writer's.

#include <array>
#include <string_view>

namespace sonmark::coreml::samples {

// One linear layer and a softmax, with an int8 weight dequantised by a constexpr op whose
// parameters are attributes (ios16), in the wrapped dialect of program(1.0)…
inline constexpr std::string_view kLinearWrapped = R"mil(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-component-MIL", "3402.3.1"}, {"coremlc-version", "3402.4.1"}})]
{
    func main<ios16>(tensor<fp32, [1, 3]> x) {
            tensor<fp32, [2, 3]> weight = const()[name = tensor<string, []>("weight"), val = tensor<fp32, [2, 3]>([[0x1p-1, 0x1p-2, -0x1.4p+3], [0x0p+0, 0x1.8p-3, 0x1p+0]])];
            tensor<fp32, [2]> bias = constexpr_affine_dequantize()[axis = tensor<int32, []>(0), name = tensor<string, []>("bias"), quantized_data = tensor<int8, [2]>([-128, 127]), scale = tensor<fp32, []>(0x1p-7), zero_point = tensor<int8, []>(0)];
            tensor<fp32, [1, 2]> y = linear(bias = bias, weight = weight, x = x)[name = tensor<string, []>("y")];
            tensor<int32, []> axis = const()[name = tensor<string, []>("axis"), val = tensor<int32, []>(-1)];
            tensor<fp32, [1, 2]> probabilities = softmax(axis = axis, x = y)[name = tensor<string, []>("probabilities")];
    } -> (probabilities);
}
)mil";

// …and the same program in the bare dialect of program(1.3), which ends without a newline.
inline constexpr std::string_view kLinearBare = R"mil(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-component-MIL", "3402.3.1"}, {"coremlc-version", "3402.4.1"}})]
{
    func main<ios16>(tensor<fp32, [1, 3]> x) {
            tensor<fp32, [2, 3]> weight = const()[name = string("weight"), val = tensor<fp32, [2, 3]>([[0x1p-1, 0x1p-2, -0x1.4p+3], [0x0p+0, 0x1.8p-3, 0x1p+0]])];
            tensor<fp32, [2]> bias = constexpr_affine_dequantize()[axis = int32(0), name = string("bias"), quantized_data = tensor<int8, [2]>([-128, 127]), scale = fp32(0x1p-7), zero_point = int8(0)];
            tensor<fp32, [1, 2]> y = linear(bias = bias, weight = weight, x = x)[name = string("y")];
            int32 axis = const()[name = string("axis"), val = int32(-1)];
            tensor<fp32, [1, 2]> probabilities = softmax(axis = axis, x = y)[name = string("probabilities")];
    } -> (probabilities);
})mil";

// A convolution whose weight and bias are records of the weight file.
inline constexpr std::string_view kConvolution = R"mil(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-version", "3510.2.1"}})]
{
    func main<ios18>(tensor<fp16, [1, 80, 3000]> mel) {
            string pad_type = const()[name = string("pad_type"), val = string("valid")];
            tensor<int32, [2]> pad = const()[name = string("pad"), val = tensor<int32, [2]>([0, 0])];
            int32 groups = const()[name = string("groups"), val = int32(1)];
            tensor<fp16, [384, 80, 3]> w = const()[name = string("w"), val = tensor<fp16, [384, 80, 3]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            tensor<fp16, [384]> b = const()[name = string("b"), val = tensor<fp16, [384]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(184448)))];
            tensor<fp16, [1, 384, 2998]> conv_0 = conv(bias = b, groups = groups, pad = pad, pad_type = pad_type, weight = w, x = mel)[name = string("conv_0")];
            tensor<fp16, [1, 384, 2998]> out = relu(x = conv_0)[name = string("out")];
    } -> (out);
}
)mil";

// A key-value cache: the state is read, updated in a slice and written back.
inline constexpr std::string_view kKeyValueCache = R"mil(program(1.3)
{
    func main<ios18>(tensor<int32, [3]> begin, tensor<int32, [3]> end, tensor<fp16, [1, 1, 8]> k, state<tensor<fp16, [1, 4, 8]>> k_cache) {
            tensor<fp16, [1, 4, 8]> cache = read_state(input = k_cache)[name = string("cache")];
            tensor<fp16, [1, 4, 8]> updated = slice_update(begin = begin, end = end, update = k, x = cache)[name = string("updated")];
            write_state(data = updated, input = k_cache);
            tensor<fp16, [1, 4, 8]> read = read_state(input = k_cache)[name = string("read")];
    } -> (read);
}
)mil";

// A statement of two outputs, and a variadic input holding names and an immediate value.
inline constexpr std::string_view kSplit = R"mil(program(1.3)
{
    func main<ios17>(tensor<fp32, [1, 4]> x) {
            int32 axis = const()[name = string("axis"), val = int32(1)];
            tensor<fp32, [1, 2]> a, tensor<fp32, [1, 2]> b = split(axis = axis, num_splits = int32(2), x = x)[name = string("split_0")];
            tensor<fp32, [1, 5]> joined = concat(axis = axis, interleave = bool(false), values = (b, a, tensor<fp32, [1, 1]>([[0x1p+1]])))[name = string("joined")];
    } -> (a, joined);
}
)mil";

// Two functions of one flexible input, each saying so in a function attribute.
inline constexpr std::string_view kTwoFunctions = R"mil(program(1.3)
{
    func main<ios18>(tensor<fp32, [?]> input) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"input", [4]}}), ("RangeDims", {{"input", [[0, 4]]}})))] {
            tensor<fp32, [?]> output = relu(x = input)[name = string("output")];
    } -> (output);
    func half<ios18>(tensor<fp32, [?]> input) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"input", [4]}}), ("RangeDims", {{"input", [[0, 4]]}})))] {
            fp32 scale = const()[name = string("scale"), val = fp32(0x1p-1)];
            tensor<fp32, [?]> output = mul(x = input, y = scale)[name = string("output")];
    } -> (output);
}
)mil";

inline constexpr std::array<std::string_view, 6> kAll = {kLinearWrapped, kLinearBare,     kConvolution,
                                                        kKeyValueCache, kSplit, kTwoFunctions};

}  // namespace sonmark::coreml::samples
