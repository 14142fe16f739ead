// The boundary to the accelerator runtime libzelu.so: its entry points and the
// records that cross it. These are byte layouts shared with a separately built
// library, so every offset is pinned by a static_assert below. The emulator in
// emulator/ includes this same header, so there is one definition of the boundary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kovran.h"

extern "C" {

// Opaque context handle created by ZeluCreateContext; first argument of every other call.
typedef uint64_t ZeluContext;

// Result of ZeluWaitTransformer when no generation is running.
enum { ZELU_RESULT_NOT_RUNNING = 13 };

}  // extern "C"

// Tensor element types: the codes the runtime writes into tensor descriptors and into the
// per-step prediction record. The records keep them as plain int32_t, because that is
// the width on the wire; everything else names them through this enum.
enum class ZeluDataType : int32_t { u8 = 0, i8, u16, i16, u32, i32, u64, i64, fp16, fp32 };
constexpr int32_t kZeluDataTypeCount = 10;

constexpr int32_t code_of(ZeluDataType type) { return static_cast<int32_t>(type); }

struct ZeluDataTypeInfo {
    const char* name;  // as logged: "u8" .. "fp32"
    int32_t bytes;     // bytes per element
};

// Indexed by code.
inline constexpr ZeluDataTypeInfo kZeluDataTypes[] = {
    {"u8", 1},  {"i8", 1},  {"u16", 2}, {"i16", 2},  {"u32", 4},
    {"i32", 4}, {"u64", 8}, {"i64", 8}, {"fp16", 2}, {"fp32", 4},
};
static_assert(sizeof kZeluDataTypes / sizeof kZeluDataTypes[0] == kZeluDataTypeCount, "one row per element type");
static_assert(code_of(ZeluDataType::fp32) == kZeluDataTypeCount - 1, "the codes run from 0 without gaps");

// The row of a code, or null for a code the runtime does not define. Compared unsigned,
// so a negative code is simply out of range.
constexpr const ZeluDataTypeInfo* zelu_data_type(int32_t code) {
    return static_cast<uint32_t>(code) < static_cast<uint32_t>(kZeluDataTypeCount) ? &kZeluDataTypes[code] : nullptr;
}

extern "C" {

struct ZeluContextOptions {
    int32_t word0;          // 0
    int32_t word1;          // 1
    int32_t word2;          // 0
    int32_t word3;          // -1
    uint8_t reserved0[8];   // zero
    const char* model_path; // the caller's text, passed unchanged
};

struct ZeluTensorDesc {
    uint8_t reserved0[4];
    int32_t data_type; // a ZeluDataType code
    uint8_t reserved1[4];
    int32_t shape[4];
    int32_t size; // bytes, signed
    uint8_t reserved2[24];
};

struct ZeluContextInfo {
    uint8_t reserved0[32];
    int32_t model_type; // model family code
    uint8_t reserved1[4];
};

struct ZeluTransformerModelInfo {
    uint8_t reserved0[8];
    int32_t max_len; // most tokens the conversation may hold
    uint8_t reserved1[524];
};

// Owned by the runtime, passed to the prediction callback once per decoding step.
struct ZeluOutputPrediction {
    void* logits;          // num_positions rows of vocab_size elements of data_type
    int32_t vocab_size;
    uint8_t reserved0[4];
    int32_t num_positions; // only the last row is read
    int32_t data_type;     // a ZeluDataType code; rows are read for fp16 and fp32
    uint8_t reserved1[16];
    int32_t stop;          // the callback stores 1 to end the generation
    uint8_t reserved2[4];
};

typedef int32_t (*ZeluOutputPredictionCallback)(ZeluOutputPrediction* prediction, void* user_data);

}  // extern "C"

static_assert(offsetof(ZeluContextOptions, word0) == 0, "ZeluContextOptions layout");
static_assert(offsetof(ZeluContextOptions, word1) == 4, "ZeluContextOptions layout");
static_assert(offsetof(ZeluContextOptions, word2) == 8, "ZeluContextOptions layout");
static_assert(offsetof(ZeluContextOptions, word3) == 12, "ZeluContextOptions layout");
static_assert(offsetof(ZeluContextOptions, reserved0) == 16, "ZeluContextOptions layout");
static_assert(offsetof(ZeluContextOptions, model_path) == 24, "ZeluContextOptions layout");
static_assert(sizeof(ZeluContextOptions) == 32, "ZeluContextOptions layout");

static_assert(offsetof(ZeluTensorDesc, data_type) == 4, "ZeluTensorDesc layout");
static_assert(offsetof(ZeluTensorDesc, shape) == 12, "ZeluTensorDesc layout");
static_assert(offsetof(ZeluTensorDesc, shape) + 3 * sizeof(int32_t) == 24, "ZeluTensorDesc layout");
static_assert(offsetof(ZeluTensorDesc, size) == 28, "ZeluTensorDesc layout");
static_assert(offsetof(ZeluTensorDesc, reserved2) == 32, "ZeluTensorDesc layout");
static_assert(sizeof(ZeluTensorDesc) == 56, "ZeluTensorDesc layout");

static_assert(offsetof(ZeluContextInfo, model_type) == 32, "ZeluContextInfo layout");
static_assert(sizeof(ZeluContextInfo) == 40, "ZeluContextInfo layout");

static_assert(offsetof(ZeluTransformerModelInfo, max_len) == 8, "ZeluTransformerModelInfo layout");
static_assert(sizeof(ZeluTransformerModelInfo) == 536, "ZeluTransformerModelInfo layout");

static_assert(offsetof(ZeluOutputPrediction, logits) == 0, "ZeluOutputPrediction layout");
static_assert(offsetof(ZeluOutputPrediction, vocab_size) == 8, "ZeluOutputPrediction layout");
static_assert(offsetof(ZeluOutputPrediction, num_positions) == 16, "ZeluOutputPrediction layout");
static_assert(offsetof(ZeluOutputPrediction, data_type) == 20, "ZeluOutputPrediction layout");
static_assert(offsetof(ZeluOutputPrediction, stop) == 40, "ZeluOutputPrediction layout");
static_assert(sizeof(ZeluOutputPrediction) >= 44, "ZeluOutputPrediction layout");

// The 26 entry points in table order: X(name, parameter list). Every one returns int32_t
// (0 for success). Slots 6 and 8 to 12 are resolved but never called by the library.
#define ZELU_ENTRY_POINTS(X)                                                                          \
    X(ZeluCreateContext, (ZeluContext * context, const ZeluContextOptions* options))                  \
    X(ZeluDestroyContext, (ZeluContext context))                                                      \
    X(ZeluGetNumInputs, (ZeluContext context, int32_t * count))                                       \
    X(ZeluGetNumOutputs, (ZeluContext context, int32_t * count))                                      \
    X(ZeluGetInputDesc, (ZeluContext context, uint32_t index, ZeluTensorDesc * desc))                 \
    X(ZeluGetOutputDesc, (ZeluContext context, uint32_t index, ZeluTensorDesc * desc))                \
    X(ZeluSetInput, (ZeluContext context, uint32_t index, void* buffer))                              \
    X(ZeluSetOutput, (ZeluContext context, uint32_t index, void* buffer))                             \
    X(ZeluInvoke, (ZeluContext context))                                                              \
    X(ZeluWait, (ZeluContext context))                                                                \
    X(ZeluGetProfilingData, (ZeluContext context, void* data))                                        \
    X(ZeluEnableProfiling, (ZeluContext context))                                                     \
    X(ZeluDisableProfiling, (ZeluContext context))                                                    \
    X(ZeluGetContextInfo, (ZeluContext context, ZeluContextInfo * info))                              \
    X(ZeluGetTransformerModelInfo, (ZeluContext context, ZeluTransformerModelInfo * info,             \
                                    int32_t request))                                                 \
    X(ZeluSetTransformerOutputPredictionCallback,                                                     \
      (ZeluContext context, ZeluOutputPredictionCallback callback, void* user_data))                  \
    X(ZeluHasTransformerMetadata, (ZeluContext context))                                              \
    X(ZeluGetTransformerTokenizerTokensSize, (ZeluContext context, const char* text, uint32_t length, \
                                              int32_t special_flag, int32_t one, uint32_t* count))    \
    X(ZeluGetTransformerTokenizerTokens, (ZeluContext context, int32_t * tokens, uint32_t bytes))     \
    X(ZeluSetInputTokens, (ZeluContext context, const int32_t* tokens, uint32_t count))               \
    X(ZeluInvokeTransformer, (ZeluContext context, uint32_t count))                                   \
    X(ZeluWaitTransformer, (ZeluContext context, int32_t * position))                                 \
    X(ZeluGetTransformerTokenizerStringSize, (ZeluContext context, uint32_t token, int32_t zero,      \
                                              uint32_t* size))                                        \
    X(ZeluGetTransformerTokenizerString, (ZeluContext context, char* text, uint32_t size))            \
    X(ZeluResetTransformer, (ZeluContext context))                                                    \
    X(ZeluBreakTransformer, (ZeluContext context))

extern "C" {

#define ZELU_DECLARE_POINTER_TYPE(name, params) typedef int32_t(*name##_fn) params;
ZELU_ENTRY_POINTS(ZELU_DECLARE_POINTER_TYPE)
#undef ZELU_DECLARE_POINTER_TYPE

// One typed slot per entry point, in table order, filled by the loader.
struct ZeluFunc {
#define ZELU_DECLARE_SLOT(name, params) name##_fn name;
    ZELU_ENTRY_POINTS(ZELU_DECLARE_SLOT)
#undef ZELU_DECLARE_SLOT
};

// The process-wide table of runtime entry points; exported for diagnostics.
KOVRAN_API extern ZeluFunc zelu_func;

}  // extern "C"

static_assert(sizeof(ZeluFunc) == 26 * sizeof(void*), "26 entry points");
static_assert(offsetof(ZeluFunc, ZeluSetOutput) == 7 * sizeof(void*), "slot order");
static_assert(offsetof(ZeluFunc, ZeluGetContextInfo) == 13 * sizeof(void*), "slot order");
static_assert(offsetof(ZeluFunc, ZeluBreakTransformer) == 25 * sizeof(void*), "slot order");
