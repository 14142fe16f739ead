// The exported prediction handler: reads the instance, leaves the choice to token selection.
#include "api/instance.h"
#include "common/sampling/prediction.h"
#include "kovran.h"

namespace {

// Ends a formatted reply with the family's end token, as selection does when it picks one.
int32_t end_reply(ZeluOutputPrediction* prediction, kovran::InstanceSampling& sampling) {
    const auto token = static_cast<int32_t>(sampling.format().end_token());
    prediction->stop = 1;
    sampling.add_token(token);
    return token;
}

// With the instance's controls: the seeded generator instead of the thread's, the
// conversation's recent tokens for the penalty, and the chosen token added to them.
int32_t predict_with_controls(ZeluOutputPrediction* prediction, kovran::SamplingSettings& settings,
                              kovran::InstanceSampling& sampling) {
    auto lock = sampling.lock();
    // A thinking budget that ran out: the close marker's tokens come next, whatever the row says.
    const int32_t forced = sampling.budget().forced();
    if (forced >= 0) {
        sampling.add_token(forced);
        return forced;
    }
    const kovran::AppliedSampling& applied = sampling.applied();
    settings.min_p = applied.min_p;
    settings.repeat_penalty = applied.repeat_penalty;
    if (applied.penalizes()) {
        const std::vector<int32_t>& recent = sampling.recent_distinct(applied.repeat_last_n);
        settings.penalized_ids = recent.data();
        settings.penalized_count = recent.size();
    }
    // A response format: selection sees only the ids that keep the reply in it, and a reply
    // that is complete with nothing able to extend it ends here as if the end token came.
    kovran::FormatSteps& format = sampling.format();
    if (format.active()) {
        settings.allowed = format.allowed(prediction->vocab_size);
        if (settings.allowed == nullptr) return end_reply(prediction, sampling);
    }
    std::mt19937* engine = sampling.engine();
    const int32_t token =
        engine != nullptr
            ? kovran::predict_token(prediction, &settings, kovran::DrawSources{kovran::engine_draws(*engine),
                                                                               kovran::engine_draws(*engine)})
            : kovran::predict_token(prediction, &settings);
    // Selection never leaves the allowed ids; a row it could not read still gives a token,
    // and one the format does not take ends the reply instead.
    if (format.active() && !format.take(token)) return end_reply(prediction, sampling);
    sampling.add_token(token);
    sampling.budget().chose(token);
    return token;
}

}  // namespace

extern "C" KOVRAN_API int32_t common_transformer_output_prediction_handler(ZeluOutputPrediction* prediction,
                                                                          void* user_data) {
    try {
        auto* instance = static_cast<vyr_llm_instance*>(user_data);
        if (instance == nullptr) return kovran::predict_token(prediction, nullptr);
        kovran::SamplingSettings settings{instance->sampling_mode, instance->top_k,     instance->top_p,
                                          instance->temperature,   instance->eos_token, instance->eot_token};
        if (prediction == nullptr) return kovran::predict_token(prediction, &settings);
        return predict_with_controls(prediction, settings, instance->controls.sampling);
    } catch (...) {
        // Nothing in token selection is expected to throw; should it, end the turn rather
        // than let the exception reach the runtime.
        if (prediction == nullptr) return 0;
        prediction->stop = 1;
        return user_data != nullptr ? static_cast<int32_t>(static_cast<const vyr_llm_instance*>(user_data)->eot_token)
                                    : 0;
    }
}
