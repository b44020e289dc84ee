#include "Sonmark/Platform/ModelRuntime/Kernels/OneDnnLinear.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPTeam.h"
#include "Sonmark/Platform/ModelRuntime/Threads/WorkPool.h"

namespace sonmark::OneDnnLinear {

namespace {

using Layout = dnnl::memory::format_tag;
using Element = dnnl::memory::data_type;

// The rows and threads the packed layout is chosen for. On the processors tried the layout
// depends on neither; where it does, run() reorders the weight for that call.
constexpr int64_t kReferenceRows = 256;
constexpr int kReferenceThreads = 1;
// Primitives kept at most: one per row count and team size met.
constexpr std::size_t kMaximumProducts = 256;
// A team takes a product's output in tiles of one column block and a slice of the rows, each
// thread the next tile left, with at least this many tiles a thread, where rows allow.
constexpr int64_t kTilesPerThread = 4;
// Tiles hold at least this many rows and multiply-adds, so that a tile's call costs little
// against its arithmetic, and at most this many rows, so that a thread's buffer for one stays
// small however many rows a call has.
constexpr int64_t kMinimumTileRows = 16;
constexpr int64_t kMinimumTileWork = int64_t{1} << 18;
constexpr int64_t kMaximumTileRows = 512;

const dnnl::engine& engine() {
  static const dnnl::engine cpu(dnnl::engine::kind::cpu, 0);
  return cpu;
}

// oneDNN streams are not safe to share between threads.
dnnl::stream& stream() {
  thread_local dnnl::stream own(engine());
  return own;
}

// Sets OpenMP's team for the calling thread while in scope.
class ScopedTeam {
 public:
  explicit ScopedTeam(int threads) : previous_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ScopedTeam() { omp_set_num_threads(previous_); }
  ScopedTeam(const ScopedTeam&) = delete;
  ScopedTeam& operator=(const ScopedTeam&) = delete;

 private:
  int previous_;
};

// A primitive divides its work for the team it is made for, so the team is part of its key.
// `weights` is the layout it reads the weight in, or `any` for the one oneDNN picks.
struct Geometry {
  int64_t rows;
  int64_t inputs;
  int64_t outputs;
  bool bias;
  int threads;
  Activation activation = Activation::none;
  float scale = 1.0f;
  bool residual = false;
  Layout weights = Layout::any;
  bool operator<(const Geometry& other) const {
    return std::tie(rows, inputs, outputs, bias, threads, activation, scale, residual, weights) <
           std::tie(other.rows, other.inputs, other.outputs, other.bias, other.threads, other.activation, other.scale,
                    other.residual, other.weights);
  }
};

// A primitive for one geometry, with what it reads and needs. The scratchpad is the caller's, so
// that threads can run one primitive at once.
struct Product {
  dnnl::matmul primitive;
  dnnl::memory::desc source;
  dnnl::memory::desc weights;
  dnnl::memory::desc bias;
  dnnl::memory::desc destination;
  dnnl::memory::desc scratchpad;
  int residualArgument = 0;  // the residual's argument, when the geometry has one
};

// The primitive for `geometry`, made at the calling thread's team size, which must be the
// geometry's. oneDNN's matmul, not its inner product: on AVX-512 the inner product's kernel for
// these shapes ran 110 GFLOP/s a core where the matmul's runs 145 (and 840 against 1160 at
// fifteen threads for a 4096 × 1024 layer).
std::shared_ptr<const Product> productFor(const Geometry& geometry) {
  static std::mutex mutex;
  static std::map<Geometry, std::shared_ptr<const Product>> products;
  std::lock_guard lock(mutex);
  if (const auto found = products.find(geometry); found != products.end()) return found->second;
  if (products.size() >= kMaximumProducts) products.erase(products.begin());
  const dnnl::memory::desc source({geometry.rows, geometry.inputs}, Element::f32, Layout::ab);
  const dnnl::memory::desc weights({geometry.inputs, geometry.outputs}, Element::f32, geometry.weights);
  const dnnl::memory::desc bias =
      geometry.bias ? dnnl::memory::desc({1, geometry.outputs}, Element::f32, Layout::ab) : dnnl::memory::desc();
  const dnnl::memory::desc destination({geometry.rows, geometry.outputs}, Element::f32, Layout::ab);
  dnnl::primitive_attr attributes;
  attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  // The epilogue runs on each block of outputs while it is in the cache, in place of passes over
  // the whole output.
  dnnl::post_ops epilogue;
  if (geometry.activation == Activation::relu) epilogue.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
  // x · sigmoid(1 · x)
  if (geometry.activation == Activation::silu) epilogue.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
  if (geometry.scale != 1.0f) epilogue.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, geometry.scale, 0.0f);
  int residualArgument = 0;
  if (geometry.residual) {
    residualArgument = DNNL_ARG_ATTR_MULTIPLE_POST_OP(epilogue.len()) | DNNL_ARG_SRC_1;
    epilogue.append_binary(dnnl::algorithm::binary_add, destination);
  }
  attributes.set_post_ops(epilogue);
  const dnnl::matmul::desc description(source, weights, bias, destination);
  const dnnl::matmul::primitive_desc chosen(description, attributes, engine());
  auto product = std::make_shared<const Product>(Product{dnnl::matmul(chosen), source, chosen.weights_desc(), bias,
                                                         destination, chosen.scratchpad_desc(), residualArgument});
  products.emplace(geometry, product);
  return product;
}

// The layer's own layout, outputs × inputs, as the matmul's inputs × outputs matrix.
dnnl::memory::desc layerLayout(int64_t inputs, int64_t outputs) {
  return dnnl::memory::desc({inputs, outputs}, Element::f32, Layout::ba);
}

// The layout packed weights are kept in: the one the reference geometry reads, or the layer's
// own where that is plain inputs × outputs. oneDNN picks the plain one where it has no blocked
// kernel (AVX2), and its GEMM reads it across rows of thousands of floats: on a 15-core AMD EPYC
// 188 rows against 1024 × 4096 ran 25 GFLOP/s at one thread and 197 at fifteen, and 71 and 417
// from the layer's layout.
dnnl::memory::desc packedLayout(int64_t inputs, int64_t outputs, bool bias) {
  const ScopedTeam reference(kReferenceThreads);
  const dnnl::memory::desc chosen = productFor({kReferenceRows, inputs, outputs, bias, kReferenceThreads})->weights;
  return chosen == dnnl::memory::desc({inputs, outputs}, Element::f32, Layout::ab) ? layerLayout(inputs, outputs)
                                                                                   : chosen;
}

// The tag a primitive reads the packed layout by: `any` finds the blocked ones again.
Layout packedTag(const dnnl::memory::desc& packed, int64_t inputs, int64_t outputs) {
  return packed == layerLayout(inputs, outputs) ? Layout::ba : Layout::any;
}

// Packed layouts whose column blocks each lie in one piece, block after block, so that a block's
// weights are a layout of their own at an offset: outputs outermost, in blocks of `width`.
struct ColumnBlocks {
  Layout layout;
  int64_t width;
  int64_t floats;  // a whole block's, padding included
};

std::optional<ColumnBlocks> columnBlocksOf(const dnnl::memory::desc& packed, int64_t inputs, int64_t outputs) {
  // The layer's layout holds each output's weights in one piece, blocks of any width unpadded.
  constexpr int64_t kLayerBlockWidth = 64;
  if (packed == layerLayout(inputs, outputs)) {
    return ColumnBlocks{Layout::ba, kLayerBlockWidth, kLayerBlockWidth * inputs};
  }
  static constexpr std::pair<Layout, int64_t> kLayouts[] = {
      {Layout::BA16a64b, 64}, {Layout::BA16a48b, 48}, {Layout::BA16a32b, 32}, {Layout::BA16a16b, 16}};
  for (const auto& [layout, width] : kLayouts) {
    if (dnnl::memory::desc({inputs, outputs}, Element::f32, layout) != packed) continue;
    const auto floats =
        static_cast<int64_t>(dnnl::memory::desc({inputs, width}, Element::f32, layout).get_size() / sizeof(float));
    const int64_t blocks = (outputs + width - 1) / width;
    if (static_cast<int64_t>(packed.get_size() / sizeof(float)) != blocks * floats) return std::nullopt;
    return ColumnBlocks{layout, width, floats};
  }
  return std::nullopt;
}

// One thread's share of a product: a slice of the rows against one block of columns, whose
// weights start `weightOffset` floats into the packed weight.
struct Tile {
  int64_t firstRow;
  int64_t rows;
  int64_t firstColumn;
  int64_t columns;
  int64_t weightOffset;
  const Product* product;
};

// The tiles of a product for a team. oneDNN's matmul hands each thread a fixed share of the
// column blocks: 16 blocks among 15 threads leave one thread twice the work, and a thread whose
// core runs slower, as on a virtual machine whose host is busy, holds up the rest. Threads that
// take tiles in turn finish together.
struct TiledProduct {
  std::vector<Tile> tiles;
  std::vector<std::shared_ptr<const Product>> products;  // what the tiles point at
};

// Made once per geometry; null where the geometry is not tiled.
std::shared_ptr<const TiledProduct> makeTiledProduct(const Geometry& geometry, const dnnl::memory::desc& packed) {
  if (geometry.threads < 2 || geometry.rows < kMinimumTileRows) return nullptr;
  const auto blocks = columnBlocksOf(packed, geometry.inputs, geometry.outputs);
  if (!blocks) return nullptr;
  const int64_t columnBlocks = (geometry.outputs + blocks->width - 1) / blocks->width;
  const int64_t slices = std::max(
      std::clamp<int64_t>((kTilesPerThread * geometry.threads + columnBlocks - 1) / columnBlocks, 1,
                          geometry.rows / kMinimumTileRows),
      (geometry.rows + kMaximumTileRows - 1) / kMaximumTileRows);
  const int64_t sliceRows = geometry.rows / slices;
  if (columnBlocks * slices < geometry.threads || sliceRows * geometry.inputs * blocks->width < kMinimumTileWork) {
    return nullptr;
  }
  auto tiled = std::make_shared<TiledProduct>();
  std::map<std::pair<int64_t, int64_t>, const Product*> shapes;
  const ScopedTeam alone(1);
  // Block by block, so that the threads that read a block's weights read them at about one time.
  for (int64_t block = 0; block < columnBlocks; ++block) {
    const int64_t firstColumn = block * blocks->width;
    const int64_t columns = std::min(blocks->width, geometry.outputs - firstColumn);
    for (int64_t slice = 0; slice < slices; ++slice) {
      const int64_t firstRow = geometry.rows * slice / slices;
      const int64_t rows = geometry.rows * (slice + 1) / slices - firstRow;
      const Product*& product = shapes[{rows, columns}];
      if (product == nullptr) {
        Geometry tile = geometry;
        tile.rows = rows;
        tile.outputs = columns;
        tile.threads = 1;
        tile.residual = false;  // added as the tile is stored
        tile.weights = blocks->layout;
        tiled->products.push_back(productFor(tile));
        product = tiled->products.back().get();
      }
      tiled->tiles.push_back({firstRow, rows, firstColumn, columns, block * blocks->floats, product});
    }
  }
  return tiled;
}

std::shared_ptr<const TiledProduct> tiledProductFor(const Geometry& geometry, const dnnl::memory::desc& packed) {
  static std::mutex mutex;
  static std::map<Geometry, std::shared_ptr<const TiledProduct>> products;
  {
    std::lock_guard lock(mutex);
    if (const auto found = products.find(geometry); found != products.end()) return found->second;
  }
  // Made unlocked: productFor takes its own lock. A layout oneDNN refuses for a tile leaves the
  // geometry to one primitive.
  std::shared_ptr<const TiledProduct> made;
  try {
    made = makeTiledProduct(geometry, packed);
  } catch (const dnnl::error&) {
  }
  std::lock_guard lock(mutex);
  if (products.size() >= kMaximumProducts) products.erase(products.begin());
  return products.emplace(geometry, std::move(made)).first->second;
}

// A thread's tile of the output and its scratchpad, kept between calls.
struct TileBuffers {
  std::vector<float> tile;
  std::vector<std::byte> scratchpad;
};

TileBuffers& tileBuffers() {
  thread_local TileBuffers buffers;
  return buffers;
}

// Runs `tiled` on a team, each thread taking the next tile until none is left. A tile is computed
// into the thread's own buffer, since the matmul here stores only dense outputs, and copied into
// place with the residual added.
//
// The team is OpenMP's, of the geometry's threads, which run() keeps within the cores other
// processes leave free: one larger would wait at its barrier for threads the kernel has not run.
// libtorch runs the rest of an encoder (attention, norms, activations) on its OpenMP team, which a
// prediction holds to those cores, and a second team taking turns with it pays at every turn, for
// the other's spinning or for waking its threads. A 24-layer encoder of width 1024 on a 15-core machine took, with its
// tiles on the work pool against on OpenMP: idle at a fixed team of 7, 0.47 to 0.51 s a window
// against 0.32 to 0.33; at a fixed team of 15 beside 7 busy processes, 1.16 to 1.19 s on the pool
// (itself held to the free cores) against 0.47 to 0.48.
void runTiles(const TiledProduct& tiled, const Geometry& geometry, const at::Tensor& source, const at::Tensor& packed,
              const at::Tensor& bias, const at::Tensor& residual, at::Tensor& output) {
  float* sourceData = source.data_ptr<float>();
  float* packedData = packed.data_ptr<float>();
  float* biasData = bias.defined() ? bias.data_ptr<float>() : nullptr;
  const float* residualData = residual.defined() ? residual.data_ptr<float>() : nullptr;
  auto* outputData = output.data_ptr<float>();
  const int64_t inputs = geometry.inputs;
  const int64_t outputs = geometry.outputs;
  const std::size_t count = tiled.tiles.size();
  std::atomic<std::size_t> next{0};
  const auto runTile = [&](std::size_t index) {
    TileBuffers& buffers = tileBuffers();
    const Tile& tile = tiled.tiles[index];
    const Product& product = *tile.product;
    buffers.tile.resize(static_cast<std::size_t>(tile.rows * tile.columns));
    buffers.scratchpad.resize(product.scratchpad.get_size());
    std::unordered_map<int, dnnl::memory> arguments{
        {DNNL_ARG_SRC, dnnl::memory(product.source, engine(), sourceData + tile.firstRow * inputs)},
        {DNNL_ARG_WEIGHTS, dnnl::memory(product.weights, engine(), packedData + tile.weightOffset)},
        {DNNL_ARG_DST, dnnl::memory(product.destination, engine(), buffers.tile.data())},
        {DNNL_ARG_SCRATCHPAD, dnnl::memory(product.scratchpad, engine(), buffers.scratchpad.data())}};
    if (biasData != nullptr) {
      arguments.emplace(DNNL_ARG_BIAS, dnnl::memory(product.bias, engine(), biasData + tile.firstColumn));
    }
    product.primitive.execute(stream(), arguments);
    stream().wait();
    for (int64_t row = 0; row < tile.rows; ++row) {
      const float* computed = buffers.tile.data() + row * tile.columns;
      const int64_t offset = (tile.firstRow + row) * outputs + tile.firstColumn;
      float* stored = outputData + offset;
      if (residualData == nullptr) {
        std::memcpy(stored, computed, static_cast<std::size_t>(tile.columns) * sizeof(float));
      } else {
        const float* added = residualData + offset;
        for (int64_t column = 0; column < tile.columns; ++column) stored[column] = computed[column] + added[column];
      }
    }
  };
  // A failing tile stops the others' loops; its exception reaches the caller after the team.
  std::exception_ptr failure;
  std::mutex failureMutex;
  const auto takeTiles = [&] {
    try {
      for (std::size_t index = next.fetch_add(1, std::memory_order_relaxed); index < count;
           index = next.fetch_add(1, std::memory_order_relaxed)) {
        runTile(index);
      }
    } catch (...) {
      next.store(count, std::memory_order_relaxed);
      std::lock_guard lock(failureMutex);
      if (!failure) failure = std::current_exception();
    }
  };
  runOnTeam(std::min(geometry.threads, omp_get_max_threads()), takeTiles);
  if (failure) std::rethrow_exception(failure);
}

bool isDenseFloat(const at::Tensor& tensor) {
  return tensor.defined() && tensor.scalar_type() == at::kFloat && tensor.layout() == at::kStrided &&
         tensor.device().is_cpu() && !tensor.is_quantized();
}

// A byte buffer for a primitive's scratchpad, or an empty one.
at::Tensor scratchpadFor(const dnnl::memory::desc& scratchpad) {
  const std::size_t bytes = scratchpad.get_size();
  return bytes == 0 ? at::Tensor() : at::empty({static_cast<int64_t>(bytes)}, at::TensorOptions().dtype(at::kByte));
}

// A product of two activations for one geometry: both operands' sizes and strides, the team
// and the scale. Null where oneDNN cannot take it, so that it is not asked again.
using ActivationGeometry = std::tuple<std::vector<int64_t>, int, float>;

struct ActivationProduct {
  dnnl::matmul primitive;
  dnnl::memory::desc left;
  dnnl::memory::desc right;
  dnnl::memory::desc destination;
  dnnl::memory::desc scratchpad;
};

// A plain memory layout of `tensor`'s last `rank` dimensions. Dimensions of size 1 get the
// stride they would have in a dense tensor, which is what oneDNN checks of them.
dnnl::memory::desc plainLayout(const at::Tensor& tensor, int64_t rank) {
  dnnl::memory::dims sizes(tensor.sizes().end() - rank, tensor.sizes().end());
  dnnl::memory::dims strides(tensor.strides().end() - rank, tensor.strides().end());
  int64_t span = 1;
  for (int64_t d = rank - 1; d >= 0; --d) {
    if (sizes[d] == 1) strides[d] = span;
    span = std::max(span, strides[d] * sizes[d]);
  }
  return dnnl::memory::desc(sizes, Element::f32, strides);
}

std::shared_ptr<const ActivationProduct> activationProductFor(const at::Tensor& left, const at::Tensor& right,
                                                              int64_t rank, float scale) {
  std::vector<int64_t> key;
  for (const at::Tensor* operand : {&left, &right}) {
    key.insert(key.end(), operand->sizes().end() - rank, operand->sizes().end());
    key.insert(key.end(), operand->strides().end() - rank, operand->strides().end());
  }
  ActivationGeometry geometry{std::move(key), omp_get_max_threads(), scale};
  static std::mutex mutex;
  static std::map<ActivationGeometry, std::shared_ptr<const ActivationProduct>> products;
  std::lock_guard lock(mutex);
  if (const auto found = products.find(geometry); found != products.end()) return found->second;
  if (products.size() >= kMaximumProducts) products.erase(products.begin());
  std::shared_ptr<const ActivationProduct> product;
  try {
    const dnnl::memory::desc leftLayout = plainLayout(left, rank);
    const dnnl::memory::desc rightLayout = plainLayout(right, rank);
    dnnl::memory::dims sizes(left.sizes().end() - rank, left.sizes().end());
    sizes.back() = right.size(-1);
    const dnnl::memory::desc destination(sizes, Element::f32,
                                         rank == 2 ? Layout::ab : rank == 3 ? Layout::abc : Layout::abcd);
    dnnl::primitive_attr attributes;
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (scale != 1.0f) {
      dnnl::post_ops epilogue;
      epilogue.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, scale, 0.0f);
      attributes.set_post_ops(epilogue);
    }
    const dnnl::matmul::primitive_desc chosen(dnnl::matmul::desc(leftLayout, rightLayout, destination), attributes,
                                              engine());
    product = std::make_shared<const ActivationProduct>(
        ActivationProduct{dnnl::matmul(chosen), leftLayout, rightLayout, destination, chosen.scratchpad_desc()});
  } catch (const dnnl::error&) {
    product = nullptr;
  }
  products.emplace(std::move(geometry), product);
  return product;
}

}  // namespace

std::optional<at::Tensor> multiply(const at::Tensor& left, const at::Tensor& right, float scale) {
  const int64_t rank = left.dim();
  if (!isDenseFloat(left) || !isDenseFloat(right) || rank < 2 || rank > 4 || right.dim() != rank ||
      right.size(-2) != left.size(-1) || left.numel() == 0 || right.numel() == 0) {
    return std::nullopt;
  }
  bool batchOfOne = true;
  for (int64_t d = 0; d + 2 < rank; ++d) {
    if (right.size(d) != left.size(d) && right.size(d) != 1) return std::nullopt;
    batchOfOne = batchOfOne && left.size(d) == 1;
  }
  std::vector<int64_t> sizes(left.sizes().begin(), left.sizes().end());
  sizes.back() = right.size(-1);
  // A batch of one as plain matrices: oneDNN ran it slower with the batch dimension.
  const int64_t layoutRank = batchOfOne ? 2 : rank;
  const auto product = activationProductFor(left, right, layoutRank, scale);
  if (!product) return std::nullopt;
  at::Tensor output = at::empty(sizes, left.options().memory_format(at::MemoryFormat::Contiguous));
  try {
    const at::Tensor scratchpad = scratchpadFor(product->scratchpad);
    product->primitive.execute(
        stream(), {{DNNL_ARG_SRC, dnnl::memory(product->left, engine(), left.data_ptr())},
                   {DNNL_ARG_WEIGHTS, dnnl::memory(product->right, engine(), right.data_ptr())},
                   {DNNL_ARG_DST, dnnl::memory(product->destination, engine(), output.data_ptr())},
                   {DNNL_ARG_SCRATCHPAD, dnnl::memory(product->scratchpad, engine(),
                                                      scratchpad.defined() ? scratchpad.data_ptr() : nullptr)}});
    stream().wait();
  } catch (const dnnl::error& error) {
    TORCH_CHECK(false, "oneDNN's matrix product failed: ", error.what());
  }
  return output;
}

at::Tensor pack(const at::Tensor& weight, bool bias) {
  if (!isDenseFloat(weight) || weight.dim() != 2 || weight.numel() == 0) return {};
  try {
    const dnnl::memory::desc layout = packedLayout(weight.size(1), weight.size(0), bias);
    const at::Tensor dense = weight.contiguous();
    // The layer's own layout is the weight itself, read where it lies.
    if (layout == layerLayout(weight.size(1), weight.size(0))) return dense.reshape({-1});
    const at::Tensor packed = at::empty({static_cast<int64_t>(layout.get_size() / sizeof(float))},
                                        weight.options().memory_format(at::MemoryFormat::Contiguous));
    // Rows of outputs, as the matmul's inputs × outputs matrix: its transpose.
    const dnnl::memory::desc plain({weight.size(1), weight.size(0)}, Element::f32, Layout::ba);
    dnnl::memory from(plain, engine(), dense.data_ptr());
    dnnl::memory to(layout, engine(), packed.data_ptr());
    dnnl::reorder(from, to).execute(stream(), from, to);
    stream().wait();
    return packed;
  } catch (const dnnl::error&) {
    return {};
  }
}

at::Tensor run(const at::Tensor& input, const at::Tensor& packed, const at::Tensor* bias, int64_t outputs,
               int64_t inputs, const Epilogue& epilogue) {
  TORCH_CHECK(isDenseFloat(input) && input.dim() >= 1 && input.size(-1) == inputs && inputs > 0,
              "sonmark::linear_onednn_packed takes an input of 32-bit floats whose last dimension is ", inputs);
  TORCH_CHECK(isDenseFloat(packed) && packed.is_contiguous() && outputs > 0,
              "sonmark::linear_onednn_packed takes a packed weight");
  TORCH_CHECK(bias == nullptr || (isDenseFloat(*bias) && bias->dim() == 1 && bias->size(0) == outputs),
              "sonmark::linear_onednn_packed takes a bias of ", outputs, " floats");
  const int64_t rows = input.numel() / inputs;
  std::vector<int64_t> sizes(input.sizes().begin(), input.sizes().end());
  sizes.back() = outputs;
  TORCH_CHECK(epilogue.residual == nullptr ||
                  (isDenseFloat(*epilogue.residual) && epilogue.residual->sizes() == at::IntArrayRef(sizes)),
              "sonmark::linear_onednn_packed takes a residual of 32-bit floats shaped as its output");
  at::Tensor output = at::empty(sizes, input.options().memory_format(at::MemoryFormat::Contiguous));
  if (rows == 0) return output;
  try {
    const dnnl::memory::desc layout = packedLayout(inputs, outputs, bias != nullptr);
    TORCH_CHECK(static_cast<std::size_t>(packed.numel()) * sizeof(float) == layout.get_size(),
                "sonmark::linear_onednn_packed: the packed weight does not hold ", outputs, " × ", inputs, " weights");
    // Tiles for the threads that will take them: on a busy machine a team of 15 left one free core
    // took 1.09 to 1.25 times one primitive's time for 4096 → 1024 and 1024 → 1024 outputs in
    // tiles of 47 rows on that one thread (0.95 for 1024 → 4096).
    const int team = std::min(workTeam(), freeCores());
    Geometry geometry{rows, inputs, outputs, bias != nullptr, team, epilogue.activation, epilogue.scale,
                      epilogue.residual != nullptr, packedTag(layout, inputs, outputs)};
    const at::Tensor source = input.contiguous();
    const at::Tensor denseBias = bias != nullptr ? bias->contiguous() : at::Tensor();
    const at::Tensor residual = epilogue.residual != nullptr ? epilogue.residual->contiguous() : at::Tensor();
    if (!omp_in_parallel()) {
      if (const auto tiled = tiledProductFor(geometry, layout)) {
        runTiles(*tiled, geometry, source, packed, denseBias, residual, output);
        return output;
      }
    }
    // Untiled, the primitive runs on OpenMP's team, which a prediction keeps within the free cores.
    geometry.threads = omp_get_max_threads();
    const auto found = productFor(geometry);
    const Product& product = *found;
    dnnl::memory weights(layout, engine(), packed.data_ptr());
    at::Tensor reordered;
    if (product.weights != layout) {
      reordered = at::empty({static_cast<int64_t>(product.weights.get_size() / sizeof(float))}, packed.options());
      dnnl::memory target(product.weights, engine(), reordered.data_ptr());
      dnnl::reorder(weights, target).execute(stream(), weights, target);
      weights = target;
    }
    const at::Tensor scratchpad = scratchpadFor(product.scratchpad);
    std::unordered_map<int, dnnl::memory> arguments{
        {DNNL_ARG_SRC, dnnl::memory(product.source, engine(), source.data_ptr())},
        {DNNL_ARG_WEIGHTS, weights},
        {DNNL_ARG_DST, dnnl::memory(product.destination, engine(), output.data_ptr())},
        {DNNL_ARG_SCRATCHPAD,
         dnnl::memory(product.scratchpad, engine(), scratchpad.defined() ? scratchpad.data_ptr() : nullptr)}};
    if (bias != nullptr) arguments.emplace(DNNL_ARG_BIAS, dnnl::memory(product.bias, engine(), denseBias.data_ptr()));
    if (residual.defined()) {
      arguments.emplace(product.residualArgument, dnnl::memory(product.destination, engine(), residual.data_ptr()));
    }
    product.primitive.execute(stream(), arguments);
    stream().wait();
  } catch (const dnnl::error& error) {
    TORCH_CHECK(false, "oneDNN's matrix product failed: ", error.what());
  }
  return output;
}

}  // namespace sonmark::OneDnnLinear
