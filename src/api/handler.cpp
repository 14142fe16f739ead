// The exported prediction handler: reads the instance, leaves the choice to token selection.
#include "api/instance.h"
#include "common/sampling/prediction.h"
#include "kovran.h"

extern "C" KOVRAN_API int32_t common_transformer_output_prediction_handler(ZeluOutputPrediction* prediction,
                                                                          void* user_data) {
    try {
        const auto* instance = static_cast<const vyr_llm_instance*>(user_data);
        if (instance == nullptr) return kovran::predict_token(prediction, nullptr);
        const kovran::SamplingSettings settings{instance->sampling_mode, instance->top_k,     instance->top_p,
                                                instance->temperature,   instance->eos_token, instance->eot_token};
        return kovran::predict_token(prediction, &settings);
    } catch (...) {
        // Nothing in token selection is expected to throw; should it, end the turn rather
        // than let the exception reach the runtime.
        if (prediction == nullptr) return 0;
        prediction->stop = 1;
        return user_data != nullptr ? static_cast<int32_t>(static_cast<const vyr_llm_instance*>(user_data)->eot_token)
                                    : 0;
    }
}
