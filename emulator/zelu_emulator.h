// Controls of the runtime emulator, exported by the emulator's libzelu.so beside the 26
// entry points. Tests and tools use them to inject faults and to read back what the
// library asked of the runtime. A real runtime has none of these.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every entry-point call since the last zelu_emu_clear_calls(), in call order, as a JSON
// array of objects. Each object has "fn" (entry-point name), "context" and "result", plus
// the call's arguments under these keys:
//   ZeluCreateContext:                      "words" [4 ints], "reserved" (hex of bytes 16-23), "model_path"
//   ZeluGetInputDesc / ZeluGetOutputDesc:   "index"
//   ZeluSetOutput:                          "index", "buffer" (address as an integer)
//   ZeluGetTransformerModelInfo:            "request"
//   ZeluSetTransformerOutputPredictionCallback: "callback", "user_data" (addresses)
//   ZeluGetTransformerTokenizerTokensSize:  "text", "length", "special_flag", "one", "count"
//   ZeluGetTransformerTokenizerTokens:      "bytes", "tokens" [ids written]
//   ZeluSetInputTokens:                     "tokens" [ids], "count"
//   ZeluInvokeTransformer:                  "count"
//   ZeluWaitTransformer:                    "position_in" (value on entry), "position" (on return)
//   ZeluGetTransformerTokenizerStringSize:  "token", "zero", "size"
//   ZeluGetTransformerTokenizerString:      "size", "text"
// The text stays valid until the next call of this function or of zelu_emu_clear_calls().
const char* zelu_emu_calls_json(void);
void zelu_emu_clear_calls(void);

// Number of calls of one entry point since the last zelu_emu_clear_calls().
int32_t zelu_emu_call_count(const char* entry_point);

// Makes the nth call (1 = the very next) of `entry_point`, counted from now over all
// contexts, return `result` without doing its work. Fires once.
void zelu_emu_inject_fault(const char* entry_point, int32_t nth_call, int32_t result);
void zelu_emu_clear_faults(void);

// Contexts created and not yet destroyed.
int32_t zelu_emu_live_contexts(void);

#ifdef __cplusplus
}
#endif
