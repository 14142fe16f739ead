// Creating, resetting, interrupting and destroying an instance, and installing a custom
// chat template.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/boundary.h"
#include "api/instance.h"
#include "kovran.h"
#include "log/last_error.h"
#include "log/log.h"
#include "runtime/loader.h"
#include "runtime/zelu.h"

namespace {

void free_output_buffers(vyr_llm_instance* instance) {
    for (int32_t j = 0; j < instance->num_outputs; ++j) {
        std::free(instance->output_buffer[j]);
        instance->output_buffer[j] = nullptr;
    }
}

// Owns an instance while vyr_llm_init builds it: an init that gives up part way releases
// the buffers it allocated along with the record.
struct InstanceDeleter {
    void operator()(vyr_llm_instance* instance) const {
        free_output_buffers(instance);
        delete instance;
    }
};
using InstancePtr = std::unique_ptr<vyr_llm_instance, InstanceDeleter>;

}  // namespace

int32_t vyr_llm_init(vyr_llm_handle* handle, const vyr_llm_param* param, vyr_llm_callback callback) try {
    KLOGD("Enter, vyr_llm_init.\n");
    std::printf("kovran_version: %s\n", KOVRAN_VERSION_STRING);

    if (handle == nullptr || param == nullptr || param->model_path == nullptr) {
        const char* name = handle == nullptr ? "handle" : param == nullptr ? "param" : "model_path";
        KLOGE("Invalid argument: %s is NULL!\n", name);
        return kovran::fail_argument(name, "NULL", handle == nullptr ? "where to write the new instance"
                                                   : param == nullptr ? "a parameter record"
                                                                      : "the path of a model file");
    }
    if (!kovran::load_zelu_func()) {
        // The loader has recorded why.
        KLOGE("load zelu function fail \n");
        return 1;
    }

    // Value-initialised: every field starts zero, the prompt empty, the controls at their
    // defaults.
    InstancePtr instance(new vyr_llm_instance());
    KLOGI("Model Path: %s\n", param->model_path);

    ZeluContextOptions options{};
    options.word0 = 0;
    options.word1 = 1;
    options.word2 = 0;
    options.word3 = -1;
    options.model_path = param->model_path;
    if (const int32_t created = zelu_func.ZeluCreateContext(&instance->runtime_context, &options); created != 0) {
        KLOGE("ZeluCreateContext failed!\n");
        return kovran::fail(KOVRAN_ERR_MODEL_REJECTED, "the runtime libzelu.so rejected the model %s: ZeluCreateContext returned %d",
                            param->model_path, static_cast<int>(created));
    }
    const ZeluContext context = instance->runtime_context;
    // Declared after the InstancePtr, so a failed init destroys the context before the
    // buffers it writes into are freed. Nothing is left to report to when that fails.
    kovran::FailureGuard destroy_context([context] { zelu_func.ZeluDestroyContext(context); });
    KLOGD("ZeluCreateContext success!\n");

    if (char* name = common_get_model_name(param->model_path)) {
        KLOGI("Model Name: %s\n", name);
        std::free(name);
    }

    // From here on the runtime's answers are taken as given and its results not examined:
    // a query it fails leaves the zero-filled field, and the instance still comes up.
    zelu_func.ZeluGetNumInputs(context, &instance->num_inputs);
    zelu_func.ZeluGetNumOutputs(context, &instance->num_outputs);
    KLOGI("input tensors = %d, ouput tensors = %d\n", instance->num_inputs, instance->num_outputs);
    // The record holds 64 descriptors of each kind; a larger model keeps its first 64.
    if (instance->num_inputs > VYR_LLM_MAX_TENSORS) {
        KLOGW("input tensors = %d exceeds the limit, only the first %d are used!\n", instance->num_inputs,
              static_cast<int>(VYR_LLM_MAX_TENSORS));
        instance->num_inputs = VYR_LLM_MAX_TENSORS;
    }
    if (instance->num_outputs > VYR_LLM_MAX_TENSORS) {
        KLOGW("output tensors = %d exceeds the limit, only the first %d are used!\n", instance->num_outputs,
              static_cast<int>(VYR_LLM_MAX_TENSORS));
        instance->num_outputs = VYR_LLM_MAX_TENSORS;
    }

    for (int32_t i = 0; i < instance->num_inputs; ++i) {
        ZeluTensorDesc& desc = instance->input_desc[i];
        zelu_func.ZeluGetInputDesc(context, static_cast<uint32_t>(i), &desc);
        KLOGI("input[%d] shape[%d,%d,%d,%d],type %s\n", i, desc.shape[0], desc.shape[1], desc.shape[2],
              desc.shape[3], common_get_data_type_string(desc.data_type));
    }
    for (int32_t j = 0; j < instance->num_outputs; ++j) {
        ZeluTensorDesc& desc = instance->output_desc[j];
        zelu_func.ZeluGetOutputDesc(context, static_cast<uint32_t>(j), &desc);
        KLOGI("output[%d] shape[%d,%d,%d,%d],type %s\n", j, desc.shape[0], desc.shape[1], desc.shape[2],
              desc.shape[3], common_get_data_type_string(desc.data_type));
        const int64_t bytes = kovran::output_buffer_bytes(desc.size);
        void* buffer = bytes > 0 ? std::malloc(static_cast<size_t>(bytes)) : nullptr;
        if (buffer == nullptr) {
            KLOGE("output[%d] buffer of %lld bytes could not be allocated!\n", j,
                  static_cast<long long>(bytes));
            return bytes > 0 ? kovran::fail(KOVRAN_ERR_OUT_OF_MEMORY, "output %d: a buffer of %lld bytes could not be allocated",
                                            static_cast<int>(j), static_cast<long long>(bytes))
                             : kovran::fail(KOVRAN_ERR_RUNTIME_FAILED,
                                            "ZeluGetOutputDesc gave output %d a size of %d bytes, which leaves no room for a buffer",
                                            static_cast<int>(j), static_cast<int>(desc.size));
        }
        instance->output_buffer[j] = static_cast<uint8_t*>(buffer);
        zelu_func.ZeluSetOutput(context, static_cast<uint32_t>(j), buffer);
    }

    ZeluContextInfo info{};
    zelu_func.ZeluGetContextInfo(context, &info);
    instance->model_type = info.model_type;
    KLOGI("model_type: %s\n", common_get_model_type_string(instance->model_type));

    instance->sampling_mode = param->sampling_mode;
    KLOGI("sampling_mode: %s\n", common_get_sampling_mode_string(instance->sampling_mode));
    if (param->sampling_mode == VYR_LLM_SAMPLING_TOP_P) {
        instance->top_p = param->top_p;
        instance->temperature = param->temperature;
        KLOGI("top_p: %f\n", static_cast<double>(instance->top_p));
        KLOGI("temperature: %f\n", static_cast<double>(instance->temperature));
    } else if (param->sampling_mode == VYR_LLM_SAMPLING_TOP_K) {
        instance->top_k = param->top_k;
        instance->temperature = param->temperature;
        KLOGI("top_k: %d\n", instance->top_k);
        KLOGI("temperature: %f\n", static_cast<double>(instance->temperature));
    }
    instance->repeat_penalty = param->repeat_penalty;
    KLOGI("repeat_penalty: %f\n", static_cast<double>(instance->repeat_penalty));

    // Asked for its effect on the runtime only; the answer changes nothing here.
    zelu_func.ZeluHasTransformerMetadata(context);
    common_get_EOS_EOT(instance->model_type, &instance->eos_token, &instance->eot_token);

    ZeluTransformerModelInfo model_info{};
    zelu_func.ZeluGetTransformerModelInfo(context, &model_info, 1);
    instance->max_len = model_info.max_len;
    KLOGI("EOS_Token : %lu\n", static_cast<unsigned long>(instance->eos_token));
    KLOGI("EOT_Token : %lu\n", static_cast<unsigned long>(instance->eot_token));
    KLOGI("Max_Len   : %d\n", instance->max_len);

    // Everything the handler reads is in place before the runtime can call it.
    zelu_func.ZeluSetTransformerOutputPredictionCallback(context, common_transformer_output_prediction_handler,
                                                         instance.get());
    instance->callback = callback;
    instance->first_turn = true;

    destroy_context.dismiss();
    *handle = instance.release();
    KLOGD("Leave, vyr_llm_init.\n");
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}

int32_t vyr_llm_uninit(vyr_llm_handle handle) try {
    if (handle == nullptr) return 0;
    // Destroying what a run still uses would crash it; the instance stays for a later call.
    if (kovran::refuse_during_run(*handle, __func__, __LINE__)) return 1;
    KLOGD("Enter, vyr_llm_uninit.\n");
    // Freed before the context goes, as before; a refused destruction leaves the instance
    // for a retry, which then finds no buffers left to free.
    free_output_buffers(handle);
    if (const int32_t destroyed = zelu_func.ZeluDestroyContext(handle->runtime_context); destroyed != 0) {
        KLOGE("ZeluDestroyContext failed!\n");
        return kovran::fail(KOVRAN_ERR_RUNTIME_FAILED,
                            "ZeluDestroyContext returned %d; the instance stays valid for another vyr_llm_uninit",
                            static_cast<int>(destroyed));
    }
    KLOGD("ZeluDestroyContext success!\n");
    delete handle;
    KLOGD("Leave, vyr_llm_uninit.\n");
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}

int32_t vyr_llm_reset(vyr_llm_handle handle) try {
    if (handle == nullptr) return 0;
    kovran::reset_conversation(*handle);
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 0);
}

int32_t vyr_llm_break(vyr_llm_handle handle) try {
    if (handle == nullptr) return 0;
    kovran::stop_generation(*handle, true);
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 0);
}

int32_t vyr_llm_set_chat_template(vyr_llm_handle handle, const char* system, const char* prefix,
                                  const char* suffix) try {
    if (handle == nullptr) return 0;
    KLOGD("Enter, vyr_llm_set_chat_template.\n");
    handle->use_custom_template = true;
    std::snprintf(handle->custom_system, sizeof handle->custom_system, "%s", system ? system : "");
    std::snprintf(handle->custom_prefix, sizeof handle->custom_prefix, "%s", prefix ? prefix : "");
    std::snprintf(handle->custom_suffix, sizeof handle->custom_suffix, "%s", suffix ? suffix : "");
    KLOGD("Leave, vyr_llm_set_chat_template.\n");
    return 0;
} catch (...) {
    return kovran::unexpected_failure(__func__, __LINE__, 0);
}
