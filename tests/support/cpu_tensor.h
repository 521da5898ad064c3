// Back-end tensors on the CPU for tests of code that reads or writes them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/engine_threads.h"

namespace test_support {

// Every tensor of a context allocated on a CPU back end of its own.
class CpuAllocation {
public:
    explicit CpuAllocation(ggml_context* ctx)
        : backend(cpu_backend()), buffer(ggml_backend_alloc_ctx_tensors(ctx, backend)) {}
    ~CpuAllocation() {
        ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
    CpuAllocation(const CpuAllocation&) = delete;
    CpuAllocation& operator=(const CpuAllocation&) = delete;

    ggml_backend_t backend;
    ggml_backend_buffer_t buffer;  // null when the context holds no bytes
};

// One tensor of shape `ne` (ggml order), optionally filled with F32 values.
class CpuTensor {
public:
    CpuTensor(ggml_type type, std::vector<int64_t> ne, const std::vector<float>& values = {})
        : ctx_(make_context()) {
        ne.resize(4, 1);
        tensor = ggml_new_tensor_4d(ctx_, type, ne[0], ne[1], ne[2], ne[3]);
        allocation_ = std::make_unique<CpuAllocation>(ctx_);
        if (!values.empty()) ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
    }
    ~CpuTensor() {
        allocation_.reset();
        ggml_free(ctx_);
    }
    CpuTensor(const CpuTensor&) = delete;
    CpuTensor& operator=(const CpuTensor&) = delete;

    // The contents of an F32 tensor.
    std::vector<float> values() const {
        std::vector<float> out(static_cast<size_t>(ggml_nelements(tensor)));
        ggml_backend_tensor_get(tensor, out.data(), 0, out.size() * sizeof(float));
        return out;
    }

    ggml_tensor* tensor = nullptr;

private:
    static ggml_context* make_context() {
        ggml_init_params params{ggml_tensor_overhead(), nullptr, true};
        return ggml_init(params);
    }

    ggml_context* ctx_;
    std::unique_ptr<CpuAllocation> allocation_;
};

}  // namespace test_support
