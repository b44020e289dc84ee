// libtorch is built with NDEBUG, which changes RecordFunction's layout: read it as the library
// wrote it.
#ifndef NDEBUG
#define NDEBUG
#endif

#include "Support/Observers/ForwardRecorder.h"

#include <ATen/record_function.h>
#include <torch/script.h>

#include <algorithm>
#include <mutex>

namespace sonmark::testing {
namespace {

std::mutex recordMutex;
std::vector<std::string> recordedFeatures;
std::vector<RecordedInputs> recorded;
// Counted per thread, so a call running on one thread does not make a call on another look nested.
thread_local int forwardDepth = 0;

// Keeps a copy of the tensors in each dictionary argument that has at least one of the wanted
// features. Entries without a string key or a tensor value are left out.
void record(const at::RecordFunction& function) {
  for (const auto& value : function.inputs()) {
    if (!value.isGenericDict()) continue;
    const auto dict = value.toGenericDict();
    RecordedInputs inputs;
    bool wanted = false;
    for (const auto& entry : dict) {
      if (!entry.key().isString() || !entry.value().isTensor()) continue;
      const auto name = entry.key().toStringRef();
      // The raw pointer below is read as floats in row order, so type and layout are settled
      // first; a 2 by 3 tensor gives six values.
      const auto tensor = entry.value().toTensor().to(at::kFloat).contiguous();
      const float* data = tensor.data_ptr<float>();
      inputs[name].assign(data, data + tensor.numel());
      // One wanted name is enough to keep all the tensors of the dictionary, not just that one.
      wanted = wanted || std::find(recordedFeatures.begin(), recordedFeatures.end(), name) != recordedFeatures.end();
    }
    if (!wanted) continue;
    std::lock_guard lock(recordMutex);
    recorded.push_back(std::move(inputs));
  }
}

}  // namespace

struct ForwardRecorder::Registration {
  at::CallbackHandle handle;
};

ForwardRecorder::ForwardRecorder(std::vector<std::string> featureNames)
    : registration_(std::make_unique<Registration>()) {
  {
    std::lock_guard lock(recordMutex);
    recordedFeatures = std::move(featureNames);
    recorded.clear();
  }
  // Registered after the old recordings are cleared. The inputs have to be asked for, or
  // `function.inputs()` would be empty.
  registration_->handle = at::addGlobalCallback(
      at::RecordFunctionCallback(
          [](const at::RecordFunction& function) -> std::unique_ptr<at::ObserverContext> {
            // The outermost call sees 0 and is recorded; a function it calls sees 1 and is not.
            // The end callback takes the count down again.
            if (forwardDepth++ == 0) record(function);
            return nullptr;
          },
          [](const at::RecordFunction&, at::ObserverContext*) { --forwardDepth; })
          .needsInputs(true)
          .scopes({at::RecordScope::TORCHSCRIPT_FUNCTION}));
}

ForwardRecorder::~ForwardRecorder() { at::removeCallback(registration_->handle); }

std::vector<RecordedInputs> ForwardRecorder::calls() const {
  std::lock_guard lock(recordMutex);
  return recorded;
}

std::vector<RecordedInputs> ForwardRecorder::calls(const std::string& featureName) const {
  std::vector<RecordedInputs> matching;
  // `calls()` takes the lock and returns a copy, so this method must not hold the lock itself, and
  // moving out of the copy leaves the recordings intact.
  for (auto& call : calls()) {
    if (call.count(featureName)) matching.push_back(std::move(call));
  }
  return matching;
}

// The wanted feature names stay, so recording goes on with the same selection.
void ForwardRecorder::clear() {
  std::lock_guard lock(recordMutex);
  recorded.clear();
}

}  // namespace sonmark::testing
