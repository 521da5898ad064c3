// The Silero model on ONNX Runtime. The runtime's C++ wrapper throws
// Ort::Exception; every call here is caught and answered as a text.

#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>
#undef ORT_API_MANUAL_INIT

#include <dlfcn.h>

#include <array>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "audio/silero.h"

namespace audio::silero {

namespace {

// Also the bounds for the name lookups and the arrays passed to Run; load_onnx_model refuses a
// model with fewer inputs or outputs.
constexpr std::size_t kInputCount = 3;
constexpr std::size_t kOutputCount = 2;

// Looked up by bare name first, so the system's library search applies; the path compiled in as
// TILOMA_ONNXRUNTIME_LIBRARY is the second choice.
constexpr const char* kRuntime = "libonnxruntime.so.1";

// Opens the runtime (on the first model load, not at program start: it is
// a large library to map and relocate) and points the C++ wrapper at its
// API table, once per process; fails when it cannot be opened or does not
// serve the headers' version.
utils::Result<void> init_api() {
    // The initialiser of a local static runs once, even when several threads load a model at the
    // same time. Its result is kept, so a failure is repeated to every later caller without
    // another attempt to open the library. An empty string means success.
    static const std::string failure = []() -> std::string {
        // The handle is not closed after success, because the API table and every later runtime
        // call point into this library.
        void* runtime = ::dlopen(kRuntime, RTLD_NOW | RTLD_LOCAL);
        if (runtime == nullptr) runtime = ::dlopen(TILOMA_ONNXRUNTIME_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (runtime == nullptr) return std::string(kRuntime) + " cannot be loaded: " + ::dlerror();
        using GetApiBase = const OrtApiBase* (*)();
        // Each lookup passes a null on to the next: a missing symbol, a null base and an
        // unsupported version all end in the one check of api.
        const auto get_base = reinterpret_cast<GetApiBase>(::dlsym(runtime, "OrtGetApiBase"));
        const OrtApiBase* base = get_base == nullptr ? nullptr : get_base();
        const OrtApi* api = base == nullptr ? nullptr : base->GetApi(ORT_API_VERSION);
        if (api == nullptr) return "ONNX Runtime does not serve API version " + std::to_string(ORT_API_VERSION);
        // ORT_API_MANUAL_INIT leaves the wrapper without its table, so this has to happen before
        // any Ort object is made.
        Ort::InitApi(api);
        return {};
    }();
    if (!failure.empty()) return utils::fail(failure);
    return {};
}

// One environment for the process; sessions need it alive while they run.
Ort::Env& environment() {
    // Built on the first call, which load_onnx_model makes only after init_api succeeded; a
    // namespace-level object would be constructed before the wrapper has its table.
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "tiloma");
    return env;
}

// Copies a float tensor out of the runtime's memory, so the result outlives the Ort::Value. The
// position serves only the error text. The type is checked before the data is read as float, and
// the length is whatever the tensor has: a [2, 1, 128] state gives 256 values, which
// SileroVad::push_frame checks.
utils::Result<std::vector<float>> float_output(Ort::Value& value, std::size_t position) {
    if (!value.IsTensor()) return utils::fail("output " + std::to_string(position) + " is not a tensor");
    auto info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return utils::fail("output " + std::to_string(position) + " is not a float tensor");
    }
    const float* data = value.GetTensorData<float>();
    return std::vector<float>(data, data + info.GetElementCount());
}

// Keeps the session together with the buffers its input tensors point into. Since run writes to
// those members, one instance must not run on two threads at once.
class OnnxSileroModel : public SileroModel {
public:
    // The runtime calls here can throw; load_onnx_model constructs the object inside its try
    // block, which turns that into a text.
    explicit OnnxSileroModel(Ort::Session session) : session_(std::move(session)) {
        Ort::AllocatorWithDefaultOptions allocator;
        for (std::size_t i = 0; i < kInputCount; ++i) {
            // The returned owner frees the name at the end of this statement, so the name is
            // copied into a string first.
            input_names_.emplace_back(session_.GetInputNameAllocated(i, allocator).get());
        }
        for (std::size_t i = 0; i < kOutputCount; ++i) {
            output_names_.emplace_back(session_.GetOutputNameAllocated(i, allocator).get());
        }
    }

    utils::Result<SileroOutputs> run(std::span<const float, kInputSamples> input,
                                     std::span<const float, kStateValues> state, std::int64_t sample_rate) override {
        try {
            // CreateTensor takes a pointer to mutable data while the spans are const, so the
            // values go through member buffers. The tensors borrow these buffers without copying,
            // which is why they must stay in place until Run returns.
            std::copy(input.begin(), input.end(), input_.begin());
            std::copy(state.begin(), state.end(), state_.begin());
            sample_rate_ = sample_rate;
            // The product of each shape must match the element count given with it: 1 * 576 for
            // the input, 2 * 1 * 128 = 256 for the state.
            static const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(kInputSamples)};
            static const std::array<std::int64_t, 3> state_shape{2, 1, 128};
            static const std::array<std::int64_t, 1> rate_shape{1};
            std::array<Ort::Value, kInputCount> inputs{
                Ort::Value::CreateTensor<float>(memory_, input_.data(), input_.size(), input_shape.data(),
                                                input_shape.size()),
                Ort::Value::CreateTensor<float>(memory_, state_.data(), state_.size(), state_shape.data(),
                                                state_shape.size()),
                Ort::Value::CreateTensor<std::int64_t>(memory_, &sample_rate_, 1, rate_shape.data(),
                                                       rate_shape.size()),
            };
            // Run wants arrays of C strings; these point into the name vectors, which do not
            // change after construction.
            std::array<const char*, kInputCount> input_names{};
            std::array<const char*, kOutputCount> output_names{};
            for (std::size_t i = 0; i < kInputCount; ++i) input_names[i] = input_names_[i].c_str();
            for (std::size_t i = 0; i < kOutputCount; ++i) output_names[i] = output_names_[i].c_str();

            // Results come back in the order of output_names, so index 0 is the probability and
            // index 1 the next state, whatever the model calls them.
            auto outputs = session_.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), kInputCount,
                                        output_names.data(), kOutputCount);
            auto probability = float_output(outputs[0], 0);
            if (!probability) return std::move(probability).take_error();
            auto next_state = float_output(outputs[1], 1);
            if (!next_state) return std::move(next_state).take_error();
            return SileroOutputs{std::move(*probability), std::move(*next_state)};
        } catch (const std::exception& error) {
            return utils::fail(error.what());
        }
    }

private:
    Ort::Session session_;
    // Describes the buffers above as ordinary CPU memory; the tensors made with it do not own
    // them.
    Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
    std::array<float, kInputSamples> input_{};
    std::array<float, kStateValues> state_{};
    std::int64_t sample_rate_ = 0;
};

}  // namespace

utils::Result<std::unique_ptr<SileroModel>> load_onnx_model(const std::string& path) {
    // Stands before the try block and before the first Ort object, since even SessionOptions needs
    // the API table.
    if (auto api = init_api(); !api) return std::move(api).take_error();
    try {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(1);
        options.SetInterOpNumThreads(1);
        options.SetExecutionMode(ORT_SEQUENTIAL);
        options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
        options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
        Ort::Session session(environment(), path.c_str(), options);
        // Extra inputs or outputs are accepted and ignored; fewer would make the name lookups in
        // the constructor ask for an index that does not exist.
        if (session.GetInputCount() < kInputCount || session.GetOutputCount() < kOutputCount) {
            return utils::fail("not a Silero voice-activity model: it has " + std::to_string(session.GetInputCount()) +
                               " inputs and " + std::to_string(session.GetOutputCount()) + " outputs, 3 and 2 needed");
        }
        return std::unique_ptr<SileroModel>(new OnnxSileroModel(std::move(session)));
    } catch (const std::exception& error) {
        return utils::fail(error.what());
    }
}

}  // namespace audio::silero
