#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace sonmark {

// The two forms a frozen model can run in. `frozen` is the frozen module after
// optimize_for_inference; `oneDnn` also runs its linear layers through oneDNN. Both give the same
// outputs up to rounding; which is faster depends on the model, the machine and the threads.
enum class ModelRuntimeForm { frozen, oneDnn };

// "frozen" or "onednn", the names the cache file holds.
const char* modelRuntimeFormName(ModelRuntimeForm form);

// Models whose linear layers hold fewer weights keep the frozen form without measuring: their
// calls take milliseconds either way.
inline constexpr int64_t kModelRuntimeFormMinimumWeights = int64_t{1} << 20;

// How a load arrived at its form.
enum class ModelRuntimeFormSource {
  measured,     // both forms ran and were timed
  cached,       // an earlier measurement of the same file at the same thread count, made
                // under no more load than there is now
  notMeasured,  // no inputs could be built from the description, or a form failed: frozen
  underLoad,    // the load left too few threads to time the forms on: the oneDNN form, until a
                // load under less load measures
};

// Test hooks for the choice made at load; see ScopedModelRuntimeFormHooks.
struct ModelRuntimeFormHooks {
  // Replaces each timed run's seconds.
  std::function<double(ModelRuntimeForm form, double seconds)> timing;
  // Called by every load that chose between the forms (those above the weight threshold).
  std::function<void(const std::string& model, ModelRuntimeForm kept, ModelRuntimeFormSource source)> chosen;
  // In place of kModelRuntimeFormMinimumWeights.
  std::optional<int64_t> minimumWeights;
  // In place of modelRuntimeFormBusyThreads(), wherever a load reads it.
  std::function<int()> busyThreads;
};

// Installs hooks for loads started while in scope (one scope at a time).
class ScopedModelRuntimeFormHooks {
 public:
  explicit ScopedModelRuntimeFormHooks(ModelRuntimeFormHooks hooks);
  ~ScopedModelRuntimeFormHooks();
  ScopedModelRuntimeFormHooks(const ScopedModelRuntimeFormHooks&) = delete;
  ScopedModelRuntimeFormHooks& operator=(const ScopedModelRuntimeFormHooks&) = delete;
};

// The hooks in force (empty ones outside a scope).
ModelRuntimeFormHooks modelRuntimeFormHooks();

// The file that remembers each measured choice: "Sonmark/ModelRuntimeForms.txt" in the caches
// folder.
std::filesystem::path modelRuntimeFormCacheFile();

// The cache key of a module file at a thread budget: a digest of its absolute path, size and
// modification time, the budget and `runtime` (what else decides the speed: library versions,
// processor). Empty when the file cannot be examined, which disables the cache for it.
std::string modelRuntimeFormKey(const std::filesystem::path& moduleFile, int threads, const std::string& runtime);

// The load a choice is made under: the threads of the calling thread's budget (as far as this
// process has cores) that other processes left no core for over the last moments; 0 on a free
// machine. A choice measured under load timed the forms on a smaller team than the budget's, and
// its runs may have been descheduled.
int modelRuntimeFormBusyThreads();

// Whether rounds timed under `busyThreads` tell the choice at the calling thread's budget: the load
// leaves them at least half of its threads. On fewer the forms come out about level (a 24-layer
// encoder of width 1024 on one thread: frozen 2.3 s, oneDNN 2.5 s a window), while on the whole
// team of a free machine the oneDNN form took half the frozen form's time; and a model keeps the
// form chosen at its load for as long as it stays loaded, while the load passes.
bool modelRuntimeFormMeasurableUnder(int busyThreads);

// A choice as the cache holds it: the form and the busy threads it was measured under.
struct CachedModelRuntimeForm {
  ModelRuntimeForm form = ModelRuntimeForm::frozen;
  int busyThreads = 0;
};

// The choice stored under the key; nothing for a key not stored or an entry that does not read.
std::optional<CachedModelRuntimeForm> cachedModelRuntimeForm(const std::string& key);

// Stores the choice under the key, dropping unreadable entries and the oldest beyond a bound.
// Failures to write are logged and otherwise ignored: the next load measures again.
void storeModelRuntimeForm(const std::string& key, ModelRuntimeForm form, int busyThreads = 0);

}  // namespace sonmark
