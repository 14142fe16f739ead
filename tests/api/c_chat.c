/* A two-turn chat written in C99 against the public header alone: prints the streamed
 * text of each turn and checks it against the texts given on the command line.
 * Usage: c_chat MODEL EXPECTED_TURN_1 EXPECTED_TURN_2 */
#include <stdio.h>
#include <string.h>

#include "kovran.h"

/* What the callbacks of one turn leave behind. text holds at most 255 bytes and its terminator.
   finals counts the calls whose state is not the running one, so a turn that ended once leaves it
   at 1. */
typedef struct {
    char text[256];
    int finals;
    int32_t last_state;
} turn_t;

static void on_token(const vyr_llm_result* result, void* user_data, int32_t state) {
    turn_t* turn = (turn_t*)user_data;
    if (state == VYR_LLM_STATE_RUNNING) {
        fputs(result->text, stdout);
        /* The last argument is the room left, less one byte for the terminator that strncat adds:
           with 250 bytes held it is 256 - 250 - 1 = 5. A longer reply is cut there. */
        strncat(turn->text, result->text, sizeof turn->text - strlen(turn->text) - 1);
    } else {
        ++turn->finals;
    }
    turn->last_state = state;
}

int main(int argc, char** argv) {
    vyr_llm_param param;
    vyr_llm_handle handle = NULL;
    int failures = 0;
    int t;

    if (argc != 4) {
        fprintf(stderr, "usage: %s MODEL EXPECTED_TURN_1 EXPECTED_TURN_2\n", argv[0]);
        return 2;
    }
    memset(&param, 0, sizeof param);
    param.model_path = argv[1];
    param.sampling_mode = VYR_LLM_SAMPLING_ARG_MAX;
    param.repeat_penalty = 1.0f;
    if (vyr_llm_init(&handle, &param, on_token) != 0) {
        fprintf(stderr, "vyr_llm_init failed\n");
        return 1;
    }
    for (t = 0; t < 2; ++t) {
        static const char* const messages[2] = {"Hello!", "Goodbye."};
        vyr_llm_input input;
        vyr_llm_run_option option;
        turn_t turn;
        int32_t result;

        /* on_token appends to text and counts up finals, so both must start empty for each turn. */
        memset(&turn, 0, sizeof turn);
        input.input_type = VYR_LLM_INPUT_TEXT;
        input.text = messages[t];
        option.reserved = 0;
        option.keep_history = 1;
        option.enable_thinking = 0;
        printf("user: %s\nassistant: ", messages[t]);
        result = vyr_llm_run(handle, &input, &option, &turn);
        printf("\n");
        /* The turn passes only if the run returned 0 and its one final call came last, with the
           finished state. The text must equal argv[2] for the first turn and argv[3] for the
           second. */
        if (result != 0 || turn.finals != 1 || turn.last_state != VYR_LLM_STATE_FINISHED ||
            strcmp(turn.text, argv[2 + t]) != 0) {
            fprintf(stderr, "turn %d: result %d, %d final calls, last state %d, text \"%s\"\n", t + 1, (int)result,
                    turn.finals, (int)turn.last_state, turn.text);
            ++failures;
        }
    }
    if (vyr_llm_uninit(handle) != 0) {
        fprintf(stderr, "vyr_llm_uninit failed\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
