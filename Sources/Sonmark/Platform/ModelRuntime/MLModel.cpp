#include "Sonmark/Platform/ModelRuntime/MLModel.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <c10/core/InferenceMode.h>
#include <c10/util/SmallVector.h>
#include <ATen/Parallel.h>
#include <torch/script.h>
#include <torch/csrc/jit/passes/constant_pooling.h>
#include <torch/csrc/jit/passes/symbolic_shape_analysis.h>
#include <torch/csrc/jit/runtime/interpreter.h>
#include <torch/version.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>

#include "Sonmark/Platform/CoreML/BundleReader.h"
#include "Sonmark/Platform/ModelRuntime/Kernels/SingleRowProducts.h"
#include "Sonmark/Platform/ModelRuntime/LoweredProgramCache.h"
#include "Sonmark/Platform/ModelRuntime/MLModelBundle.h"
#include "Sonmark/Platform/ModelRuntime/Memory/AllocationBounds.h"
#include "Sonmark/Platform/ModelRuntime/Memory/HeapThresholds.h"
#include "Sonmark/Platform/ModelRuntime/Memory/LoadBudget.h"
#include "Sonmark/Platform/ModelRuntime/Memory/WeightPages.h"
#include "Sonmark/Platform/ModelRuntime/ModelRuntimeForm.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Sonmark/Platform/ModelRuntime/Torch/InterpreterDepth.h"
#include "Sonmark/Platform/ModelRuntime/Torch/TorchErrors.h"
#include "Sonmark/Platform/PlatformLog.h"

namespace sonmark {

namespace {

namespace fs = std::filesystem;
using mlmodel::bundleName;
using mlmodel::fail;
using mlmodel::loadMutex;
using mlmodel::logDebug;
using mlmodel::readBundleFiles;

}  // namespace

void mlmodel::logDebug(std::string_view message) { PlatformLog::debug("MLModel", message); }

// torch's load and graph passes share global state; one load at a time keeps them safe.
std::mutex& mlmodel::loadMutex() {
  static std::mutex mutex;
  return mutex;
}

void mlmodel::fail(MLModelErrorCode code, const std::string& text) { throw MLModelError(code, text); }

namespace {

at::ScalarType scalarType(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return at::kHalf;
    case MLMultiArrayDataType::float32: return at::kFloat;
    case MLMultiArrayDataType::float64: return at::kDouble;
    case MLMultiArrayDataType::int32: return at::kInt;
  }
  return at::kFloat;
}

std::optional<MLMultiArrayDataType> arrayType(at::ScalarType type) {
  switch (type) {
    case at::kHalf: return MLMultiArrayDataType::float16;
    case at::kFloat: return MLMultiArrayDataType::float32;
    case at::kDouble: return MLMultiArrayDataType::float64;
    case at::kInt: return MLMultiArrayDataType::int32;
    default: return std::nullopt;
  }
}

std::vector<int64_t> toVector(at::IntArrayRef values) { return {values.begin(), values.end()}; }

// The shapes an input accepts, as the error that refuses another shape names them: "[1, 2]",
// "[1, 2] or [1, 4]", "[1, 2...8]" for ranges ("2..." when unbounded).
std::string acceptedShapes(const MLMultiArrayConstraint& constraint) {
  const auto& flexibility = constraint.shapeConstraint;
  if (flexibility.type == MLMultiArrayShapeConstraint::Type::enumerated && !flexibility.enumeratedShapes.empty()) {
    std::string text;
    for (std::size_t i = 0; i < flexibility.enumeratedShapes.size(); ++i) {
      if (i > 0) text += i + 1 == flexibility.enumeratedShapes.size() ? " or " : ", ";
      text += MLMultiArray::shapeDescription(flexibility.enumeratedShapes[i]);
    }
    return text;
  }
  if (flexibility.type == MLMultiArrayShapeConstraint::Type::range) {
    std::string text = "[";
    for (std::size_t d = 0; d < flexibility.sizeRangeForDimension.size(); ++d) {
      const auto& range = flexibility.sizeRangeForDimension[d];
      if (d > 0) text += ", ";
      text += std::to_string(range.lower);
      if (range.upper != range.lower) text += "..." + (range.upper >= 0 ? std::to_string(range.upper) : "");
    }
    return text + "]";
  }
  return MLMultiArray::shapeDescription(constraint.shape);
}

// Bytes an array or tensor touches, for alias checks.
struct ByteRange {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool overlaps(const ByteRange& other) const { return begin < other.end && other.begin < end; }
};

ByteRange rangeOf(const MLMultiArray& array) {
  const char* begin = static_cast<const char*>(array.dataPointer());
  return {begin, begin + array.storageSpan() * elementByteSize(array.dataType())};
}

ByteRange rangeOf(const at::Tensor& tensor) {
  if (tensor.numel() == 0) return {};
  std::size_t span = 1;
  for (int64_t d = 0; d < tensor.dim(); ++d) span += static_cast<std::size_t>((tensor.size(d) - 1) * tensor.stride(d));
  const char* begin = static_cast<const char*>(tensor.data_ptr());
  return {begin, begin + span * tensor.element_size()};
}

// A tensor over the array's memory. It does not keep the array alive: the caller holds every
// input for the call, and an output that would view one is copied (see below).
at::Tensor tensorView(const MLMultiArray& array) {
  return torch::from_blob(array.dataPointer(), array.shape(), array.strides(),
                          at::TensorOptions().dtype(scalarType(array.dataType())));
}

// A write a lowered program leaves for the end of the call: a region of a buffer and a value of
// the region's shape.
struct DeferredWrite {
  at::Tensor region;
  at::Tensor value;
};

// Makes into `target` the writes whose regions view `source`, which `target` is or holds a copy
// of: each region is taken from `target` at its place in `source`.
void writeRegions(const at::Tensor& target, const at::Tensor& source, c10::ArrayRef<DeferredWrite> writes) {
  if (target.is_same(source)) {
    for (const auto& write : writes) write.region.copy_(write.value);
    return;
  }
  if (target.sizes() == source.sizes() && target.strides() == source.strides()) {
    for (const auto& write : writes) {
      target.as_strided(write.region.sizes(), write.region.strides(),
                        target.storage_offset() + write.region.storage_offset() - source.storage_offset())
          .copy_(write.value);
    }
    return;
  }
  // Laid out otherwise (a backing of strides of its own): updated in a copy laid out as `source`.
  const at::Tensor staged = at::empty_strided(source.sizes(), source.strides(), target.options());
  staged.copy_(target);
  writeRegions(staged, source, writes);
  target.copy_(staged);
}

// An array over the tensor's memory, keeping the tensor alive as long as the array.
std::shared_ptr<MLMultiArray> arrayView(at::Tensor tensor, MLMultiArrayDataType type) {
  void* data = tensor.data_ptr();
  auto shape = toVector(tensor.sizes());
  auto strides = toVector(tensor.strides());
  // A raw reference keeps the deallocator small enough to need no allocation of its own.
  c10::TensorImpl* impl = tensor.unsafeReleaseTensorImpl();
  const auto release = [](c10::TensorImpl* p) {
    c10::intrusive_ptr<c10::TensorImpl, c10::UndefinedTensorImpl>::reclaim(p);
  };
  try {
    return MLMultiArray::view(data, std::move(shape), type, std::move(strides), [impl, release](void*) { release(impl); });
  } catch (...) {
    release(impl);
    throw;
  }
}

// Prediction results, in description order.
class PredictionOutput : public MLFeatureProvider {
 public:
  PredictionOutput() = default;
  void add(const std::string& name, MLFeatureValue value) { values_.emplace_back(name, std::move(value)); }

  std::set<std::string> featureNames() const override {
    std::set<std::string> names;
    for (const auto& entry : values_) names.insert(entry.first);
    return names;
  }
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
    for (const auto& entry : values_)
      if (entry.first == name) return entry.second;
    return std::nullopt;
  }

 private:
  // Inline for the usual handful of outputs: one allocation per result.
  c10::SmallVector<std::pair<std::string, MLFeatureValue>, 4> values_;
};

}  // namespace

struct MLState::Impl {
  std::vector<std::string> names;
  std::vector<at::Tensor> tensors;
  const void* owner = nullptr;  // the MLModel::Impl that made it, for identity only
};

MLState::MLState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MLState::~MLState() = default;

std::vector<std::string> MLState::stateNames() const { return impl_->names; }

std::shared_ptr<MLMultiArray> MLState::multiArray(const std::string& name) const {
  for (std::size_t i = 0; i < impl_->names.size(); ++i) {
    if (impl_->names[i] == name) {
      auto type = arrayType(impl_->tensors[i].scalar_type());
      return arrayView(impl_->tensors[i], type.value_or(MLMultiArrayDataType::float32));
    }
  }
  fail(MLModelErrorCode::parameters, "The state has no buffer named '" + name + "'");
}

struct MLModel::Impl {
  std::string name;
  fs::path url;
  MLModelDescription description;
  MLModelConfiguration configuration;
  torch::jit::Module module;
  std::optional<torch::jit::Method> forward;
  // The forward graph compiled once for the interpreter. The method's own executor profiles and
  // guards every call, which on this CPU build specialises nothing but costs tens of microseconds
  // a call: more than the arithmetic of a decoder step beside its matrix products.
  std::shared_ptr<torch::jit::Code> plan;
  // The bundle's budget, with what its constants and states spent of it: it also bounds one
  // array of a prediction.
  LoadBudget budget;
  // The memory of the module's weights, by start, with the furthest end of each prefix: a state
  // set from a weight (or from an input, an output or another state) is copied, or writing into
  // the state would write into it; so is an output that is a weight.
  std::vector<ByteRange> weightRanges;
  std::vector<const char*> weightEnds;
  // By output: whether the description fixes its shape or the shapes it may take (an output
  // described without a shape takes any).
  std::vector<char> checksShape;

  bool overlapsWeights(const ByteRange& range) const {
    const auto after = std::lower_bound(weightRanges.begin(), weightRanges.end(), range.end,
                                        [](const ByteRange& weight, const char* end) { return weight.begin < end; });
    const auto before = static_cast<std::size_t>(after - weightRanges.begin());
    return range.begin < range.end && before > 0 && weightEnds[before - 1] > range.begin;
  }

  [[noreturn]] void predictionError(MLModelErrorCode code, const std::string& text) const {
    fail(code, "Model '" + name + "': " + text);
  }

  at::Tensor inputTensor(const MLFeatureDescription& feature, const MLFeatureValue& value) const {
    switch (feature.type) {
      case MLFeatureType::multiArray: {
        const auto& array = value.multiArrayValue();
        if (!array) {
          predictionError(MLModelErrorCode::featureType, "input '" + feature.name + "' must be a multi-array, not " +
                                                             featureTypeName(value.type()));
        }
        const auto& constraint = *feature.multiArrayConstraint;
        if (array->dataType() != constraint.dataType) {
          predictionError(MLModelErrorCode::featureType,
                          "input '" + feature.name + "' has element type " + dataTypeName(array->dataType()) +
                              ", expected " + dataTypeName(constraint.dataType));
        }
        if (!constraint.allowsShape(array->shape())) {
          predictionError(MLModelErrorCode::featureType,
                          "input '" + feature.name + "' has shape " + MLMultiArray::shapeDescription(array->shape()) +
                              ", which the model does not accept (expected " + acceptedShapes(constraint) + ")");
        }
        return tensorView(*array);
      }
      case MLFeatureType::int64:
        if (value.type() != MLFeatureType::int64) {
          predictionError(MLModelErrorCode::featureType,
                          "input '" + feature.name + "' must be an int64, not " + featureTypeName(value.type()));
        }
        return torch::scalar_tensor(value.int64Value(), at::TensorOptions().dtype(at::kLong));
      case MLFeatureType::float64:
        if (value.type() != MLFeatureType::float64) {
          predictionError(MLModelErrorCode::featureType,
                          "input '" + feature.name + "' must be a double, not " + featureTypeName(value.type()));
        }
        return torch::scalar_tensor(value.doubleValue(), at::TensorOptions().dtype(at::kDouble));
      default:
        predictionError(MLModelErrorCode::featureType, "input '" + feature.name + "' has an unsupported type");
    }
  }

  std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input, MLState* state,
                                         const MLPredictionOptions& options) const {
    if (!description.states.empty() && state == nullptr) {
      predictionError(MLModelErrorCode::parameters, "the model is stateful; predict with a state from makeState()");
    }
    if (state != nullptr && state->impl_->owner != this) {
      predictionError(MLModelErrorCode::parameters, "the state was made by another model");
    }
    for (const auto& [backingName, backing] : options.outputBackings) {
      const auto* output = description.output(backingName);
      if (output == nullptr || output->type != MLFeatureType::multiArray) {
        predictionError(MLModelErrorCode::parameters,
                        "output backing '" + backingName + "' names no multi-array output of the model");
      }
      if (!backing) predictionError(MLModelErrorCode::parameters, "output backing '" + backingName + "' is null");
    }

    c10::InferenceMode guard;
    c10::Dict<std::string, at::Tensor> inputs;
    // The input tensors view these arrays' memory: they must live until the outputs are taken.
    c10::SmallVector<MLFeatureValue, 8> heldInputs;
    for (const auto& feature : description.inputs) {
      auto value = input.featureValue(feature.name);
      if (!value || value->type() == MLFeatureType::invalid) {
        if (feature.isOptional) continue;
        predictionError(MLModelErrorCode::featureType, "missing input feature '" + feature.name + "'");
      }
      inputs.insert(feature.name, inputTensor(feature, *value));
      if (value->type() == MLFeatureType::multiArray) heldInputs.push_back(std::move(*value));
    }
    if (state != nullptr) {
      for (std::size_t i = 0; i < state->impl_->names.size(); ++i) {
        inputs.insert(state->impl_->names[i], state->impl_->tensors[i]);
      }
    }

    // The arrays the call is given, which raise what one array of it may take.
    int64_t given = 0;
    for (const auto& held : heldInputs) {
      const auto& array = *held.multiArrayValue();
      given = saturatingBytes(1, given, static_cast<int64_t>(array.count() * elementByteSize(array.dataType())));
    }
    if (state != nullptr) {
      for (const auto& buffer : state->impl_->tensors) {
        given = saturatingBytes(1, given, static_cast<int64_t>(buffer.nbytes()));
      }
    }

    c10::IValue result;
    try {
      const ScopedPredictionThreads threads;
      const PredictionAllocations bounded(budget.predictionArrayLimit(given));
      if (plan) {
        torch::jit::Stack stack{module._ivalue(), c10::IValue(std::move(inputs))};
        torch::jit::InterpreterState(*plan).run(stack);
        result = std::move(stack.back());
      } else {
        result = (*forward)(std::vector<c10::IValue>{c10::IValue(std::move(inputs))});
      }
    } catch (const std::exception& error) {
      predictionError(MLModelErrorCode::generic, "prediction failed: " + torchMessage(error));
    }
    // A lowered program that updates a state in its own buffer returns, beside its outputs, the
    // copies still to make into it: they are made last, once nothing else can fail.
    c10::IValue writes;
    if (result.isTuple()) {
      const auto& elements = result.toTupleRef().elements();
      if (elements.size() == 2 && elements[1].isGenericDict()) {
        c10::IValue outputsValue = elements[0];
        writes = elements[1];
        result = std::move(outputsValue);
      }
    }
    if (!result.isGenericDict()) {
      predictionError(MLModelErrorCode::generic, std::string("forward returned ") + result.tagKind() +
                                                     " instead of a Dict[str, Tensor]");
    }

    // Gather the returned tensors by description order before anything is written.
    const auto dict = result.toGenericDict();
    c10::SmallVector<at::Tensor, 8> outputs(description.outputs.size());
    c10::SmallVector<std::pair<std::size_t, at::Tensor>, 4> stateUpdates;
    for (const auto& entry : dict) {
      if (!entry.key().isString()) predictionError(MLModelErrorCode::generic, "forward returned a non-string key");
      const std::string& key = entry.key().toStringRef();
      if (!entry.value().isTensor()) {
        predictionError(MLModelErrorCode::generic, "output '" + key + "' is not a tensor");
      }
      at::Tensor tensor = entry.value().toTensor();
      if (!tensor.defined() || tensor.layout() != at::kStrided || !tensor.device().is_cpu()) {
        predictionError(MLModelErrorCode::generic, "output '" + key + "' is not a dense CPU tensor");
      }
      bool matched = false;
      for (std::size_t i = 0; i < description.outputs.size(); ++i) {
        if (description.outputs[i].name == key) {
          outputs[i] = std::move(tensor);
          matched = true;
          break;
        }
      }
      if (!matched && state != nullptr) {
        for (std::size_t i = 0; i < state->impl_->names.size(); ++i) {
          if (state->impl_->names[i] == key) {
            stateUpdates.emplace_back(i, std::move(tensor));
            matched = true;
            break;
          }
        }
      }
      if (!matched) {
        predictionError(MLModelErrorCode::generic, "forward returned output '" + key + "', which the description lacks");
      }
    }

    // Each write is a region of a state's buffer, or of the tensor returned as an output (an
    // input it updates), and a value of the region's shape. An output's writes go into the array
    // it is given in, its backing or its own.
    struct OutputWrites {
      std::size_t output;
      at::Tensor source;
      std::vector<DeferredWrite> writes;
    };
    c10::SmallVector<DeferredWrite, 8> stateWrites;
    c10::SmallVector<OutputWrites, 8> outputWrites;
    if (!writes.isNone()) {
      for (const auto& entry : writes.toGenericDict()) {
        const std::string key = entry.key().isString() ? entry.key().toStringRef() : std::string();
        const at::Tensor* buffer = nullptr;
        for (std::size_t i = 0; state != nullptr && i < state->impl_->names.size(); ++i) {
          if (state->impl_->names[i] == key) buffer = &state->impl_->tensors[i];
        }
        std::optional<std::size_t> output;
        for (std::size_t i = 0; buffer == nullptr && i < description.outputs.size(); ++i) {
          if (description.outputs[i].name == key && outputs[i].defined()) {
            output = i;
            buffer = &outputs[i];
          }
        }
        if (buffer == nullptr || !entry.value().isTensorList()) {
          predictionError(MLModelErrorCode::generic,
                          "forward returned writes into '" + key + "', which is no state or output");
        }
        const auto list = entry.value().toTensorVector();
        std::vector<DeferredWrite> made;
        for (std::size_t i = 0; i < list.size(); i += 2) {
          if (i + 1 >= list.size() || !list[i].defined() || !list[i + 1].defined() || !list[i].is_alias_of(*buffer) ||
              list[i].sizes() != list[i + 1].sizes()) {
            predictionError(MLModelErrorCode::generic, "forward returned a write into '" + key +
                                                           "' that is no region of its buffer with a value of its shape");
          }
          if (output) {
            made.push_back({list[i], list[i + 1]});
          } else {
            stateWrites.push_back({list[i], list[i + 1]});
          }
        }
        if (output) outputWrites.push_back({*output, *buffer, std::move(made)});
      }
    }
    const auto writesInto = [&](std::size_t output) -> OutputWrites* {
      for (auto& pending : outputWrites) {
        if (pending.output == output) return &pending;
      }
      return nullptr;
    };

    // A backing may be the memory an input or another output reads: every returned tensor that
    // overlaps a backing (other than being that very backing) is cloned before anything is written.
    c10::SmallVector<ByteRange, 8> backingRanges;
    if (!options.outputBackings.empty()) {
      for (const auto& entry : options.outputBackings) backingRanges.push_back(rangeOf(*entry.second));
    }
    const auto overlapsBacking = [&](const at::Tensor& tensor, const MLMultiArray* own) {
      if (backingRanges.empty()) return false;
      if (own != nullptr && tensor.data_ptr() == own->dataPointer() &&
          tensor.scalar_type() == scalarType(own->dataType()) && toVector(tensor.strides()) == own->strides()) {
        return false;  // written in place: nothing to copy
      }
      const auto range = rangeOf(tensor);
      return std::any_of(backingRanges.begin(), backingRanges.end(), [&](const ByteRange& r) { return r.overlaps(range); });
    };
    // Memory that outlives the call besides an output's own: the inputs, the states, the weights
    // and the outputs taken before it. An output that views any of it (an input or a state passed
    // through, a reshape or slice of one, a weight, another output) is copied, so that every
    // output is an array of its own; a fresh tensor is handed over as it is.
    c10::SmallVector<ByteRange, 8> heldMemory;
    for (const auto& held : heldInputs) heldMemory.push_back(rangeOf(*held.multiArrayValue()));
    if (state != nullptr) {
      for (const auto& buffer : state->impl_->tensors) heldMemory.push_back(rangeOf(buffer));
    }
    const auto viewsHeldMemory = [&](const ByteRange& range) {
      return overlapsWeights(range) ||
             std::any_of(heldMemory.begin(), heldMemory.end(), [&](const ByteRange& r) { return r.overlaps(range); });
    };

    c10::SmallVector<MLFeatureValue, 8> values(description.outputs.size());
    c10::SmallVector<const MLMultiArray*, 8> backings(description.outputs.size(), nullptr);
    for (std::size_t i = 0; i < description.outputs.size(); ++i) {
      const auto& feature = description.outputs[i];
      at::Tensor& tensor = outputs[i];
      if (!tensor.defined()) {
        if (feature.isOptional) continue;
        predictionError(MLModelErrorCode::generic, "forward did not return output '" + feature.name + "'");
      }
      OutputWrites* pending = writesInto(i);
      if (feature.type == MLFeatureType::int64 || feature.type == MLFeatureType::float64) {
        if (tensor.numel() != 1) {
          predictionError(MLModelErrorCode::generic, "output '" + feature.name + "' must hold one number, not " +
                                                         std::to_string(tensor.numel()));
        }
        try {
          if (pending != nullptr) {
            tensor = tensor.clone();
            writeRegions(tensor, pending->source, pending->writes);
          }
          values[i] = feature.type == MLFeatureType::int64 ? MLFeatureValue(tensor.item<int64_t>())
                                                           : MLFeatureValue(tensor.item<double>());
        } catch (const std::exception& error) {
          predictionError(MLModelErrorCode::generic, "output '" + feature.name + "': " + torchMessage(error));
        }
        continue;
      }
      const auto& constraint = *feature.multiArrayConstraint;
      if (checksShape[i] && !constraint.allowsShape(std::span<const int64_t>(tensor.sizes().data(), tensor.sizes().size()))) {
        predictionError(MLModelErrorCode::generic, "output '" + feature.name + "' has shape " +
                                                       MLMultiArray::shapeDescription(toVector(tensor.sizes())) +
                                                       ", which the model does not declare (declared " +
                                                       acceptedShapes(constraint) + ")");
      }
      const auto type = constraint.dataType;
      auto backingIt = options.outputBackings.find(feature.name);
      const MLMultiArray* backing = backingIt == options.outputBackings.end() ? nullptr : backingIt->second.get();
      backings[i] = backing;
      if (backing != nullptr && toVector(tensor.sizes()) != backing->shape()) {
        predictionError(MLModelErrorCode::parameters,
                        "output backing '" + feature.name + "' has shape " +
                            MLMultiArray::shapeDescription(backing->shape()) + ", but the output has shape " +
                            MLMultiArray::shapeDescription(toVector(tensor.sizes())));
      }
      try {
        if (backing == nullptr && tensor.scalar_type() != scalarType(type)) tensor = tensor.to(scalarType(type));
        if (overlapsBacking(tensor, backing)) tensor = tensor.clone(at::MemoryFormat::Contiguous);
        if (backing == nullptr) {
          if (!tensor.is_non_overlapping_and_dense()) {
            tensor = tensor.contiguous();
          } else if (viewsHeldMemory(rangeOf(tensor))) {
            tensor = tensor.clone(at::MemoryFormat::Contiguous);
          }
          // The output's own array now, fresh or a copy of the input it updates.
          if (pending != nullptr) {
            writeRegions(tensor, pending->source, pending->writes);
            pending->writes.clear();
          }
        }
      } catch (const std::exception& error) {
        predictionError(MLModelErrorCode::generic, "output '" + feature.name + "' of element type " +
                                                       std::string(c10::toString(tensor.scalar_type())) +
                                                       " cannot become " + dataTypeName(type) + ": " + torchMessage(error));
      }
      if (backing != nullptr) continue;
      heldMemory.push_back(rangeOf(tensor));
      values[i] = MLFeatureValue(arrayView(tensor, type));
    }

    // The states' new buffers, checked and made before anything is written.
    if (state != nullptr) {
      c10::SmallVector<ByteRange, 8> shared;
      if (!stateUpdates.empty()) {
        for (const auto& held : heldInputs) shared.push_back(rangeOf(*held.multiArrayValue()));
        for (const auto& output : outputs) {
          if (output.defined()) shared.push_back(rangeOf(output));
        }
        for (const auto& buffer : state->impl_->tensors) shared.push_back(rangeOf(buffer));
      }
      const auto sharesMemory = [&](const at::Tensor& tensor) {
        const auto range = rangeOf(tensor);
        const auto overlaps = [&](const ByteRange& r) { return r.overlaps(range); };
        return std::any_of(shared.begin(), shared.end(), overlaps) || overlapsWeights(range) ||
               std::any_of(backingRanges.begin(), backingRanges.end(), overlaps);
      };
      for (auto& [index, tensor] : stateUpdates) {
        const at::Tensor& current = state->impl_->tensors[index];
        if (tensor.sizes() != current.sizes()) {
          predictionError(MLModelErrorCode::generic,
                          "state '" + state->impl_->names[index] + "' came back with shape " +
                              MLMultiArray::shapeDescription(toVector(tensor.sizes())) + " instead of " +
                              MLMultiArray::shapeDescription(toVector(current.sizes())));
        }
        if (tensor.data_ptr() == current.data_ptr() && tensor.strides() == current.strides()) {
          tensor = at::Tensor();  // its own buffer, written in place
          continue;
        }
        try {
          if (tensor.scalar_type() != current.scalar_type()) {
            tensor = tensor.to(current.scalar_type());
          } else if (sharesMemory(tensor)) {
            tensor = tensor.clone(at::MemoryFormat::Contiguous);
          }
          if (!tensor.is_contiguous()) tensor = tensor.contiguous();
        } catch (const std::exception& error) {
          predictionError(MLModelErrorCode::generic,
                          "state '" + state->impl_->names[index] + "' cannot be kept: " + torchMessage(error));
        }
      }
      // A value to write into a state that reads a backing would read what the backing is given.
      for (auto& write : stateWrites) {
        if (overlapsBacking(write.value, nullptr)) write.value = write.value.clone(at::MemoryFormat::Contiguous);
      }
    }

    // A value to write into a backing that reads a backing would read what that one is given.
    for (auto& pending : outputWrites) {
      for (auto& write : pending.writes) {
        if (overlapsBacking(write.value, nullptr)) write.value = write.value.clone(at::MemoryFormat::Contiguous);
      }
    }

    const auto backingTensor = [](const MLMultiArray& backing) {
      return torch::from_blob(backing.dataPointer(), backing.shape(), backing.strides(),
                              at::TensorOptions().dtype(scalarType(backing.dataType())));
    };
    // Backings are written only now, after forward and after every output was taken.
    for (std::size_t i = 0; i < description.outputs.size(); ++i) {
      const MLMultiArray* backing = backings[i];
      if (backing == nullptr || !outputs[i].defined()) continue;
      const at::Tensor& tensor = outputs[i];
      const auto backingType = scalarType(backing->dataType());
      at::Tensor written;  // the backing as a tensor, where one was made
      if (tensor.data_ptr() == backing->dataPointer() && tensor.scalar_type() == backingType &&
          toVector(tensor.strides()) == backing->strides()) {
        written = tensor;  // the module wrote in place, or leaves its writes to make into it
      } else if (tensor.scalar_type() == backingType && tensor.is_contiguous() && backing->isContiguous()) {
        std::memcpy(backing->dataPointer(), tensor.data_ptr(), backing->count() * elementByteSize(backing->dataType()));
      } else {
        try {
          written = backingTensor(*backing);
          written.copy_(tensor);
        } catch (const std::exception& error) {
          predictionError(MLModelErrorCode::generic,
                          "output '" + description.outputs[i].name + "' cannot be written into its backing: " +
                              torchMessage(error));
        }
      }
      if (const OutputWrites* pending = writesInto(i); pending != nullptr && !pending->writes.empty()) {
        try {
          writeRegions(written.defined() ? written : backingTensor(*backing), pending->source, pending->writes);
        } catch (const std::exception& error) {
          predictionError(MLModelErrorCode::generic,
                          "output '" + description.outputs[i].name + "' cannot be written into its backing: " +
                              torchMessage(error));
        }
      }
      values[i] = MLFeatureValue(options.outputBackings.find(description.outputs[i].name)->second);
    }

    // Last, the states: a call that failed before this point left them as they were.
    if (state != nullptr) {
      try {
        for (const auto& write : stateWrites) write.region.copy_(write.value);
      } catch (const std::exception& error) {
        predictionError(MLModelErrorCode::generic, "a state cannot be written: " + torchMessage(error));
      }
      for (auto& [index, tensor] : stateUpdates) {
        if (tensor.defined()) state->impl_->tensors[index] = std::move(tensor);
      }
    }
    auto provider = std::make_shared<PredictionOutput>();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i].type() != MLFeatureType::invalid) provider->add(description.outputs[i].name, std::move(values[i]));
    }
    return provider;
  }
};

MLModel::MLModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MLModel::~MLModel() = default;

const std::string& MLModel::name() const { return impl_->name; }
const fs::path& MLModel::url() const { return impl_->url; }
const MLModelDescription& MLModel::description() const { return impl_->description; }
const MLModelConfiguration& MLModel::configuration() const { return impl_->configuration; }

namespace {

using Clock = std::chrono::steady_clock;

// Runs optimize_for_inference where the module allows it.
torch::jit::Module optimizedForInference(torch::jit::Module module, const std::string& name) {
  // The passes compare constant tensors pair by pair, each comparison a parallel region of its
  // own; beside busy processes a team waits at every one of them for threads not running.
  const ScopedIntraOpThreads passes(1, true);
  try {
    torch::jit::Module optimized = torch::jit::optimize_for_inference(module);
    // Unrolling a loop over layers that share their weights gives every unrolled layer copies of
    // its own (2 GB for 50 MB of weights that 24 layers share); equal constants are merged again.
    torch::jit::ConstantPooling(optimized.get_method("forward").graph());
    return optimized;
  } catch (const std::exception& error) {
    logDebug("Model '" + name + "' runs frozen without inference optimisation: " + torchMessage(error));
    return module;
  }
}

std::unique_ptr<MLModel::Impl> makeImpl(const fs::path& folder, const std::string& name,
                                        const MLModelConfiguration& configuration,
                                        const MLModelDescription& description, torch::jit::Module module) {
  auto impl = std::make_unique<MLModel::Impl>();
  impl->name = name;
  impl->url = folder;
  impl->configuration = configuration;
  impl->description = description;
  impl->module = std::move(module);
  impl->forward = impl->module.get_method("forward");
  try {
    const int routed = routeSingleRowProducts(*impl->forward->graph());
    if (routed > 0) logDebug("Model '" + name + "' routes " + std::to_string(routed) + " products through GEMV");
  } catch (const std::exception& error) {
    logDebug("Model '" + name + "' keeps its products unrouted: " + torchMessage(error));
  }
  boundInlineDepth(*impl->forward->graph());
  try {
    impl->plan = std::make_shared<torch::jit::Code>(impl->forward->graph()->copy(), name);
  } catch (const std::exception& error) {
    logDebug("Model '" + name + "' runs through its method's executor: " + torchMessage(error));
  }
  for (const auto& output : description.outputs) {
    const auto& constraint = output.multiArrayConstraint;
    impl->checksShape.push_back(constraint && (!constraint->shape.empty() ||
                                               constraint->shapeConstraint.type != MLMultiArrayShapeConstraint::Type::unspecified));
  }
  {
    const auto keep = [&](const at::Tensor& weight) {
      if (weight.defined() && weight.layout() == at::kStrided && weight.has_storage()) {
        impl->weightRanges.push_back(rangeOf(weight));
      }
    };
    for (const auto* node : impl->forward->graph()->nodes()) {
      if (node->kind() != c10::prim::Constant || !node->output()->type()->cast<c10::TensorType>()) continue;
      const auto value = torch::jit::toIValue(node->output());
      if (value && value->isTensor()) keep(value->toTensor());
    }
    for (const auto& buffer : impl->module.buffers()) keep(buffer);
    for (const auto& parameter : impl->module.parameters()) keep(parameter);
    auto& ranges = impl->weightRanges;
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(), [](const ByteRange& r) { return r.begin == r.end; }),
                 ranges.end());
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
    for (const auto& range : ranges) {
      impl->weightEnds.push_back(impl->weightEnds.empty() ? range.end : std::max(impl->weightEnds.back(), range.end));
    }
  }
  return impl;
}

void placeWeights(torch::jit::Module& module, const std::string& name) {
  try {
    if (const int moved = placeWeightsOnHugePages(module); moved > 0) {
      logDebug("Model '" + name + "' holds " + std::to_string(moved) + " weights on huge pages");
    }
  } catch (const std::exception& error) {
    logDebug("Model '" + name + "' keeps its weights where they were loaded: " + torchMessage(error));
  }
}

// The oneDNN form of a frozen module, on a copy of its graph that shares its weights; nothing
// when the pass fails.
std::optional<torch::jit::Module> oneDnnForm(const torch::jit::Module& frozen, const std::string& name) {
  torch::jit::Module copy = frozen.clone(true);
  try {
    routeLinearsThroughOneDnn(*copy.get_method("forward").graph());
  } catch (const std::exception& error) {
    logDebug("Model '" + name + "' cannot run its linear layers through oneDNN: " + torchMessage(error));
    return std::nullopt;
  }
  return optimizedForInference(std::move(copy), name);
}

// Inputs for timing a model: every required input at its default shape, floating-point arrays
// filled with a fixed pattern in [-0.5, 0.5), integers zero. Nothing for a stateful model or an
// input of another kind.
std::optional<MLDictionaryFeatureProvider> warmUpInputs(const MLModelDescription& description) {
  constexpr int64_t kMaximumElements = int64_t{1} << 26;
  if (!description.states.empty()) return std::nullopt;
  c10::InferenceMode guard;
  MLDictionaryFeatureProvider inputs;
  for (const auto& feature : description.inputs) {
    if (feature.isOptional) continue;
    switch (feature.type) {
      case MLFeatureType::int64: inputs.set(feature.name, MLFeatureValue(int64_t{0})); break;
      case MLFeatureType::float64: inputs.set(feature.name, MLFeatureValue(0.0)); break;
      case MLFeatureType::multiArray: {
        if (!feature.multiArrayConstraint) return std::nullopt;
        const auto& constraint = *feature.multiArrayConstraint;
        int64_t count = 1;
        for (const int64_t size : constraint.shape) {
          if (size < 0 || (size > 0 && count > kMaximumElements / size)) return std::nullopt;
          count *= size;
        }
        at::Tensor values = at::isFloatingType(scalarType(constraint.dataType))
                                ? torch::arange(count, at::kDouble).mul_(0.6180339887).frac_().sub_(0.5)
                                : torch::zeros({count}, at::kDouble);
        values = values.to(scalarType(constraint.dataType)).reshape(constraint.shape);
        inputs.set(feature.name, MLFeatureValue(arrayView(std::move(values), constraint.dataType)));
        break;
      }
      default: return std::nullopt;
    }
  }
  return inputs;
}

// Products of up to this many rows run faster frozen: one row there is a matrix-vector product
// of its own kernel, which oneDNN's packed layer does not beat (RNN-T decoders and joints, timed).
// From two rows on both forms run a matrix product, and no rule stands in for the timing.
constexpr int64_t kFrozenFormMaximumRows = 1;

// The most rows of any product the oneDNN pass would route, from the warm-up inputs' shapes
// propagated through a copy of the frozen graph; nothing when any of those shapes stays unknown.
std::optional<int64_t> oneDnnProductRows(torch::jit::Graph& frozen, const MLModelDescription& description,
                                         const MLFeatureProvider& inputs) {
  std::shared_ptr<torch::jit::Graph> graph = frozen.copy();
  if (graph->inputs().size() != 2) return std::nullopt;
  torch::jit::Value* dictionary = graph->inputs()[1];
  std::map<std::string, at::Tensor> tensors;
  for (const auto& feature : description.inputs) {
    const auto value = inputs.featureValue(feature.name);
    if (!value) continue;
    switch (value->type()) {
      case MLFeatureType::multiArray: tensors[feature.name] = tensorView(*value->multiArrayValue()); break;
      case MLFeatureType::int64: tensors[feature.name] = torch::scalar_tensor(value->int64Value(), at::kLong); break;
      case MLFeatureType::float64:
        tensors[feature.name] = torch::scalar_tensor(value->doubleValue(), at::kDouble);
        break;
      default: return std::nullopt;
    }
  }
  // Each read of an input from the dictionary becomes a graph input of the input's complete type.
  const std::vector<torch::jit::Use> reads = dictionary->uses();
  for (const torch::jit::Use& read : reads) {
    torch::jit::Node* node = read.user;
    if (node->kind() != c10::aten::__getitem__ || read.offset != 0) continue;
    const auto key = torch::jit::toIValue(node->input(1));
    if (!key || !key->isString()) continue;
    const auto found = tensors.find(key->toStringRef());
    if (found == tensors.end()) continue;
    torch::jit::Value* input = graph->addInput()->setType(c10::TensorType::create(found->second));
    node->output()->replaceAllUsesWith(input);
    node->destroy();
  }
  try {
    c10::InferenceMode guard;
    torch::jit::PropagateShapesOnGraph(graph);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  int64_t most = 0;
  bool known = true;
  const std::function<void(torch::jit::Block*)> visit = [&](torch::jit::Block* block) {
    for (torch::jit::Node* node : block->nodes()) {
      for (torch::jit::Block* inner : node->blocks()) visit(inner);
      const bool product = node->kind() == c10::aten::linear ||
                           (node->kind() == c10::aten::matmul && !torch::jit::toIValue(node->input(1)));
      if (!product) continue;
      const auto type = node->input(0)->type()->cast<c10::TensorType>();
      const auto sizes = type ? type->sizes().concrete_sizes() : decltype(type->sizes().concrete_sizes()){};
      if (!sizes || sizes->empty()) {
        known = false;
        continue;
      }
      int64_t rows = 1;
      for (std::size_t i = 0; i + 1 < sizes->size(); ++i) rows *= (*sizes)[i];
      most = std::max(most, rows);
    }
  };
  visit(graph->block());
  if (!known) return std::nullopt;
  return most;
}

double secondsOf(const MLModel::Impl& impl, const MLFeatureProvider& inputs) {
  const auto start = Clock::now();
  impl.run(inputs, nullptr, {});
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The faster form by interleaved rounds, the forms taking turns in each and the order turning
// from round to round, the fastest run of each form counting, all at one team size. A form's
// first run also builds its execution plan, and the oneDNN form's first run prepares its
// kernels, which can cost more than the whole difference: of the rounds after the first, one may
// be slowed by other work and the other still decides. Nothing when either form fails.
std::optional<ModelRuntimeForm> fasterForm(const MLModel::Impl& frozen, const MLModel::Impl& oneDnn,
                                           const MLFeatureProvider& inputs, const ModelRuntimeFormHooks& hooks) {
  constexpr int kRounds = 3;
  const auto timed = [&](ModelRuntimeForm form) {
    const double seconds = secondsOf(form == ModelRuntimeForm::oneDnn ? oneDnn : frozen, inputs);
    return hooks.timing ? hooks.timing(form, seconds) : seconds;
  };
  // Both at one team size, the one the load leaves now: a team that follows the load from run
  // to run would compare thread counts instead of forms.
  const ScopedIntraOpThreads team(predictionThreads(), true);
  try {
    double oneDnnSeconds = std::numeric_limits<double>::infinity();
    double frozenSeconds = oneDnnSeconds;
    for (int round = 0; round < kRounds; ++round) {
      for (const bool oneDnnTurn : {round % 2 == 0, round % 2 != 0}) {
        double& fastest = oneDnnTurn ? oneDnnSeconds : frozenSeconds;
        fastest = std::min(fastest, timed(oneDnnTurn ? ModelRuntimeForm::oneDnn : ModelRuntimeForm::frozen));
      }
    }
    logDebug("Model '" + frozen.name + "' runs in " + std::to_string(frozenSeconds) + " s frozen, " +
             std::to_string(oneDnnSeconds) + " s with oneDNN linear layers");
    return oneDnnSeconds < frozenSeconds ? ModelRuntimeForm::oneDnn : ModelRuntimeForm::frozen;
  } catch (const std::exception& error) {
    logDebug("Model '" + frozen.name + "' keeps its frozen form: the warm-up failed: " + error.what());
    return std::nullopt;
  }
}

// What decides the speed besides the model and the threads. The revision counts changes to the
// oneDNN form's kernels, so that choices measured before one are measured again.
std::string runtimeIdentity() {
  return std::string("libtorch ") + TORCH_VERSION + (at::hasMKLDNN() ? " onednn" : "") + " forms 3";
}

// Freezing inlines weights and folds constants; optimize_for_inference fuses further. Either
// may refuse a module; it then runs as far as it got. False when the module stays unfrozen.
bool freezeModule(torch::jit::Module& module, const std::string& name) {
  module.eval();
  try {
    const ScopedIntraOpThreads passes(1, true);
    module = torch::jit::freeze(module);
    return true;
  } catch (const std::exception& error) {
    logDebug("Model '" + name + "' runs unfrozen: " + torchMessage(error));
    return false;
  }
}

// The module optimised in the form that runs it, from a bundle read under `lock` and frozen
// where `frozen` says.
std::unique_ptr<MLModel::Impl> formOf(std::unique_lock<std::mutex>& lock, torch::jit::Module module, bool frozen,
                                      const MLModelDescription& description, const fs::path& folder,
                                      const fs::path& identity, const std::string& name,
                                      const MLModelConfiguration& configuration) {
  if (!frozen) {
    placeWeights(module, name);
    return makeImpl(folder, name, configuration, description, std::move(module));
  }
  // Before the forms are made: the oneDNN form shares these weights.
  placeWeights(module, name);
  const auto hooks = modelRuntimeFormHooks();
  const auto frozenForm = [&] {
    return makeImpl(folder, name, configuration, description, optimizedForInference(std::move(module), name));
  };
  const auto chosen = [&](ModelRuntimeForm form, ModelRuntimeFormSource source) {
    if (hooks.chosen) hooks.chosen(name, form, source);
  };

  // Large linear layers may run faster through oneDNN than on the BLAS, or slower: the faster
  // form at this thread budget is measured once per model file and remembered, with the load it
  // was measured under.
  if (oneDnnLinearWeights(*module.get_method("forward").graph()) <
      hooks.minimumWeights.value_or(kModelRuntimeFormMinimumWeights)) {
    return frozenForm();
  }
  const std::string key = modelRuntimeFormKey(identity, intraOpThreadBudget(), runtimeIdentity());
  // A choice made under load stands while the load is as heavy; a lighter one measures again,
  // since a busy moment at the measurement would otherwise keep the slower form for good.
  const auto cached = cachedModelRuntimeForm(key);
  const int busyThreads = !cached || cached->busyThreads > 0 ? modelRuntimeFormBusyThreads() : 0;
  if (cached && (cached->busyThreads <= busyThreads || !modelRuntimeFormMeasurableUnder(busyThreads))) {
    chosen(cached->form, ModelRuntimeFormSource::cached);
    if (cached->form == ModelRuntimeForm::frozen) return frozenForm();
    if (auto oneDnn = oneDnnForm(module, name)) {
      return makeImpl(folder, name, configuration, description, std::move(*oneDnn));
    }
    return frozenForm();
  }
  const auto inputs = warmUpInputs(description);
  if (inputs && !modelRuntimeFormMeasurableUnder(busyThreads)) {
    // Untimed, the products' rows tell: on one row the frozen form is the faster.
    const auto rows = oneDnnProductRows(*module.get_method("forward").graph(), description, *inputs);
    if (rows && *rows <= kFrozenFormMaximumRows) {
      storeModelRuntimeForm(key, ModelRuntimeForm::frozen, busyThreads);
      chosen(ModelRuntimeForm::frozen, ModelRuntimeFormSource::underLoad);
      logDebug("Model '" + name + "' runs frozen: its products have at most " + std::to_string(*rows) +
               " row, and " + std::to_string(busyThreads) + " of its threads are busy elsewhere, too many to time "
               "the forms");
      return frozenForm();
    }
  }
  auto oneDnn = inputs ? oneDnnForm(module, name) : std::nullopt;
  if (!oneDnn) {
    chosen(ModelRuntimeForm::frozen, ModelRuntimeFormSource::notMeasured);
    return frozenForm();
  }
  if (!modelRuntimeFormMeasurableUnder(busyThreads)) {
    // Rounds on the few threads the load leaves would time another team than the one the model
    // runs on once the load passes; the oneDNN form's products run on the runtime's work pool,
    // where a thread the machine has not run holds up nothing.
    storeModelRuntimeForm(key, ModelRuntimeForm::oneDnn, busyThreads);
    chosen(ModelRuntimeForm::oneDnn, ModelRuntimeFormSource::underLoad);
    logDebug("Model '" + name + "' runs its linear layers through oneDNN: " + std::to_string(busyThreads) +
             " of its threads are busy elsewhere, too many to time the forms");
    return makeImpl(folder, name, configuration, description, std::move(*oneDnn));
  }
  auto frozenImpl = frozenForm();
  auto oneDnnImpl = makeImpl(folder, name, configuration, description, std::move(*oneDnn));
  // Predictions need no load lock; other loads need not wait for the measurement.
  lock.unlock();
  const auto faster = fasterForm(*frozenImpl, *oneDnnImpl, *inputs, hooks);
  // The load before the rounds sized their team; the load after them tells what ran beside them.
  const int measuredUnder = std::max(busyThreads, modelRuntimeFormBusyThreads());
  const ModelRuntimeForm kept = faster.value_or(ModelRuntimeForm::frozen);
  // A failure is remembered too: the same file fails the same way at the next load.
  storeModelRuntimeForm(key, kept, measuredUnder);
  chosen(kept, faster ? ModelRuntimeFormSource::measured : ModelRuntimeFormSource::notMeasured);
  logDebug("Model '" + name + "' runs " + (kept == ModelRuntimeForm::oneDnn ? "its linear layers through oneDNN"
                                                                             : "frozen"));
  return kept == ModelRuntimeForm::oneDnn ? std::move(oneDnnImpl) : std::move(frozenImpl);
}

std::unique_ptr<MLModel::Impl> loadForm(const fs::path& folder, const fs::path& identity, const std::string& name,
                                        const MLModelConfiguration& configuration) {
  std::unique_lock lock(loadMutex());
  torch::jit::Module module;
  LoadBudget budget;
  mlmodel::LoweredProgramSlot lowered;
  const MLModelDescription description =
      readBundleFiles(folder, name, true, configuration.functionName, module, &budget, &lowered);
  // What libtorch's passes fold and copy at load takes what the bundle's constants and states
  // leave of its budget.
  std::unique_ptr<MLModel::Impl> impl;
  const LoadAllocations allocations(budget.remaining());
  try {
    const bool frozen = freezeModule(module, name);
    // What the lowering and freezing made; the form is chosen after, at each load's threads.
    if (frozen && !lowered.hit && !lowered.key.empty() && !allocations.refusal()) {
      storeLoweredProgram(lowered.key, module, budget);
    }
    impl = formOf(lock, std::move(module), frozen, description, folder, identity, name, configuration);
  } catch (const c10::Error&) {
    if (!allocations.refusal()) throw;
  }
  if (const auto refused = allocations.refusal()) {
    fail(MLModelErrorCode::io, "Model '" + name + "' cannot be loaded: libtorch's passes at load asked for " +
                                   std::to_string(refused->requested) + " bytes while holding " +
                                   std::to_string(refused->held) + ", past the " + std::to_string(allocations.limit()) +
                                   " bytes that the load's budget of " + budget.description() +
                                   " leaves after the program's own constants and states");
  }
  impl->budget = budget;
  return impl;
}

// `identity` is the module file the form is cached under (a package's own, not its temporary
// compiled copy).
std::unique_ptr<MLModel::Impl> loadCompiled(const fs::path& folder, const fs::path& identity, const std::string& name,
                                            const MLModelConfiguration& configuration) {
  auto impl = loadForm(folder, identity, name, configuration);
  logDebug("Loaded model '" + name + "' with computeUnits: " + computeUnitsName(configuration.computeUnits));
  return impl;
}

}  // namespace

namespace {

std::unique_ptr<MLModel::Impl> loadImpl(const fs::path& url, const std::string& name,
                                        const MLModelConfiguration& configuration) {
  // A package holding an ML program is read where it stands, as the compiled copy would read:
  // its names reach the program as the package has them, also those model.mil cannot hold.
  if (url.extension() != ".mlpackage" || coreml::detectBundleKind(url) == coreml::BundleKind::package) {
    return loadCompiled(url, mlmodel::moduleIdentity(url), name, configuration);
  }
  // A package in this runtime's form is compiled to a temporary bundle that is removed once loaded.
  const fs::path compiled = compileModel(url);
  std::unique_ptr<MLModel::Impl> impl;
  std::exception_ptr error;
  try {
    impl = loadCompiled(compiled, mlmodel::moduleIdentity(url), name, configuration);
    impl->url = url;
  } catch (...) {
    error = std::current_exception();
  }
  std::error_code ec;
  fs::remove_all(compiled.parent_path(), ec);
  if (error) std::rethrow_exception(error);
  return impl;
}

}  // namespace

std::shared_ptr<MLModel> MLModel::load(const fs::path& location, const MLModelConfiguration& configuration) {
  // Before the first run, which the form's timing includes.
  [[maybe_unused]] static const bool heapFixed = fixHeapThresholds();
  [[maybe_unused]] static const bool allocationsBounded = installAllocationBounds();
  const fs::path url = location.has_filename() ? location : location.parent_path();
  const std::string name = bundleName(url);
  auto impl = mlmodel::loadStep(name, [&] { return loadImpl(url, name, configuration); });
  releaseFreedHeap();
  return std::shared_ptr<MLModel>(new MLModel(std::move(impl)));
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       const MLPredictionOptions& options) const {
  return impl_->run(input, nullptr, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                       const MLPredictionOptions& options) const {
  return impl_->run(input, &state, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::compatPrediction(const MLFeatureProvider& input,
                                                             const MLPredictionOptions& options) const {
  return prediction(input, options);
}

MLArrayBatchProvider MLModel::predictions(const MLArrayBatchProvider& inputs, const MLPredictionOptions&) const {
  std::vector<std::shared_ptr<MLFeatureProvider>> results;
  results.reserve(inputs.count());
  const MLPredictionOptions plain;
  for (std::size_t i = 0; i < inputs.count(); ++i) {
    const auto& provider = inputs.features(i);
    if (!provider) fail(MLModelErrorCode::parameters, "Model '" + impl_->name + "': batch entry " + std::to_string(i) + " is null");
    results.push_back(impl_->run(*provider, nullptr, plain));
  }
  return MLArrayBatchProvider(std::move(results));
}

std::shared_ptr<MLState> MLModel::makeState() const {
  // The load counted these buffers against its budget and refused a model whose states pass it.
  auto state = std::make_unique<MLState::Impl>();
  state->owner = impl_.get();
  c10::InferenceMode guard;
  for (const auto& feature : impl_->description.states) {
    const auto& constraint = *feature.multiArrayConstraint;
    state->names.push_back(feature.name);
    state->tensors.push_back(torch::zeros(constraint.shape, at::TensorOptions().dtype(scalarType(constraint.dataType))));
  }
  return std::shared_ptr<MLState>(new MLState(std::move(state)));
}

}  // namespace sonmark
