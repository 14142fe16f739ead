#!/usr/bin/env python3
"""Builds the demo model description for the runtime emulator from models/prose.txt.

The model is a bigram model over words and punctuation: the emulator picks each next
token's logits from the weights of the tokens that followed the last one in the text.
It uses the qwen family's special tokens and prompt markers, so the library treats it as
a qwen model, and every reply ends on the family's end-of-turn token.

Standard library only. The output is committed; run this again after changing the text:

    python3 models/make_demo_model.py            # writes models/demo-qwen.json
"""

import argparse
import collections
import json
import math
import pathlib
import re

HERE = pathlib.Path(__file__).resolve().parent

# The qwen family (model type 4): its special tokens at the ids its tokenizer gives them.
MODEL_TYPE_QWEN = 4
VOCAB_SIZE = 151936
SPECIAL = {"<|endoftext|>": 151643, "<|im_start|>": 151644, "<|im_end|>": 151645}
END_OF_TURN = SPECIAL["<|im_end|>"]

MAX_LEN = 2048
MAX_TOKENS = 512  # a safety net only: sampled replies end on the end token long before
SENTENCE_ENDS = {".", "?", "!"}
# Share of the weight after a sentence end that goes to the end of the reply: a sampled
# reply runs about three sentences. It is far above any one next sentence start, so it is
# also the greedy choice, and greedy replies stop after their first sentence.
END_SHARE = 0.35

# Text of the built-in qwen prompt that is not English prose, so that it tokenizes into
# whole words rather than single letters.
PROMPT_WORDS = ["system", "user", "assistant", "You", " helpful", " assistant"]

WORD = re.compile(r"[A-Za-z]+(?:'[a-z]+)?|[.,:;?!]")


def read_sentences(path):
    """Sentences of the text as lists of words and punctuation; headings are skipped."""
    sentences = []
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line[-1] not in SENTENCE_ENDS:
            continue  # an empty line or a heading
        sentence = []
        for word in WORD.findall(line):
            sentence.append(word)
            if word in SENTENCE_ENDS:
                sentences.append(sentence)
                sentence = []
    return sentences


def is_word(unit):
    return unit[0].isalpha()


class Vocabulary:
    """Token texts by id: printable ASCII first (so that any English prompt tokenizes),
    then the line break, then words with and without a leading space and punctuation."""

    def __init__(self):
        self.texts = []
        self.ids = {}

    def add(self, text):
        if text not in self.ids:
            self.ids[text] = len(self.texts)
            self.texts.append(text)
        return self.ids[text]


def rounded(dist):
    """Weights with 4 significant digits, to keep the file small. Rounded before the greedy
    path is worked out, so that the path is the one the written weights give."""
    return {token: float(f"{weight:.4g}") for token, weight in dist.items()}


def build(sentences):
    vocab = Vocabulary()
    for code in range(32, 127):
        vocab.add(chr(code))
    vocab.add("\n")
    unknown = vocab.add("<unk>")
    for word in PROMPT_WORDS:
        vocab.add(word)

    # Counts of what follows each unit (a word or a punctuation mark) in the text, and of
    # the units that open a sentence. A sentence end is followed by the next sentence's
    # first word within a paragraph; where a paragraph ends, by nothing (the reply's end).
    follows = collections.defaultdict(collections.Counter)
    openers = collections.Counter()
    for i, sentence in enumerate(sentences):
        openers[sentence[0]] += 1
        for a, b in zip(sentence, sentence[1:]):
            follows[a][b] += 1
        if i + 1 < len(sentences):
            follows[sentence[-1]][sentences[i + 1][0]] += 1

    units = sorted({u for s in sentences for u in s})
    # Inside a reply a word carries its leading space; a reply's first word has none.
    spaced = {u: vocab.add(" " + u if is_word(u) else u) for u in units}
    bare = {u: vocab.add(u) for u in openers}

    def successors(counter):
        total = sum(counter.values())
        return {spaced[u]: n / total for u, n in counter.items()}

    start = rounded({bare[u]: n / sum(openers.values()) for u, n in openers.items()})
    next_tokens = {}
    for unit in units:
        dist = successors(follows[unit]) if follows[unit] else {}
        if unit in SENTENCE_ENDS:
            dist = {t: w * (1 - END_SHARE) for t, w in dist.items()}
            dist[END_OF_TURN] = END_SHARE
        dist = rounded(dist)
        for token in {spaced[unit], bare.get(unit, spaced[unit])}:
            next_tokens[token] = dist
    return vocab, unknown, start, next_tokens


def heaviest(dist):
    """The greedy choice: the heaviest weight, ties to the lowest id, as the library's
    greedy selection takes the first largest logit."""
    return max(dist, key=lambda t: (dist[t], -t))


def greedy_path(start, next_tokens, limit=1000):
    """Token ids of the greedy reply: the first from the start weights, as the emulator
    does, every later one from the successors of the one before."""
    path, dist = [], start
    while len(path) < limit and dist:
        token = heaviest(dist)
        path.append(token)
        if token == END_OF_TURN:
            break
        dist = next_tokens.get(token)
    return path


def break_greedy_loops(start, next_tokens):
    """A bigram model's greedy path can circle for ever ("the sea, and the sea, and ...").
    Where the path first returns to a token, that token's likeliest successor becomes the
    one with the shortest way to the end token, so the greedy reply ends."""
    # Distance to the end token over successor edges, by breadth-first search backwards.
    preceding = collections.defaultdict(set)
    for token, dist in next_tokens.items():
        for successor in dist:
            preceding[successor].add(token)
    distance, frontier = {END_OF_TURN: 0}, [END_OF_TURN]
    while frontier:
        nearer = []
        for token in frontier:
            for p in preceding[token]:
                if p not in distance:
                    distance[p] = distance[token] + 1
                    nearer.append(p)
        frontier = nearer

    for _ in range(len(next_tokens)):
        path = greedy_path(start, next_tokens)
        if path and path[-1] == END_OF_TURN:
            return path
        seen = set()
        for token in path:
            if token in seen:
                break
            seen.add(token)
        dist = next_tokens[token]
        target = min(dist, key=lambda t: (distance.get(t, math.inf), -dist[t]))
        # Swap the two weights: the distribution keeps its shape, only the order changes.
        # The dict is shared by a word's spaced and bare tokens, so both change together.
        top = heaviest(dist)
        dist[top], dist[target] = dist[target], dist[top]
    raise SystemExit("could not make the greedy reply end")


def weighted(dist):
    """[[id, weight], ...], heaviest first."""
    return [[token, weight] for token, weight in sorted(dist.items(), key=lambda item: (-item[1], item[0]))]


def description(vocab, unknown, start, next_tokens):
    return {
        "model_type": MODEL_TYPE_QWEN,
        "max_len": MAX_LEN,
        # Input 0: the prompt's token ids; output 0: one 64-bit token id per position.
        "inputs": [{"type": 5, "shape": [1, 1, 1, MAX_LEN], "size": MAX_LEN * 4}],
        "outputs": [{"type": 7, "shape": [1, 1, 1, MAX_LEN], "size": MAX_LEN * 8}],
        "logits": {"type": "fp32"},
        "vocab": {"size": VOCAB_SIZE, "tokens": vocab.texts, "special": SPECIAL, "unknown": unknown},
        "generator": {
            "mode": "bigram",
            "end": END_OF_TURN,
            "max_tokens": MAX_TOKENS,
            "start": weighted(start),
            "next": {str(t): weighted(d) for t, d in sorted(next_tokens.items())},
        },
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--text", type=pathlib.Path, default=HERE / "prose.txt")
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "demo-qwen.json")
    args = parser.parse_args()

    sentences = read_sentences(args.text)
    vocab, unknown, start, next_tokens = build(sentences)
    path = break_greedy_loops(start, next_tokens)
    model = description(vocab, unknown, start, next_tokens)
    args.output.write_text(json.dumps(model, ensure_ascii=False, separators=(",", ":")) + "\n",
                           encoding="utf-8")

    words = len({u for s in sentences for u in s})
    reply = "".join(vocab.texts[t] for t in path if t < len(vocab.texts))
    print(f"{args.output.name}: {len(sentences)} sentences, {words} distinct words and marks, "
          f"{len(vocab.texts)} tokens, {args.output.stat().st_size // 1024} KiB")
    print(f"greedy reply: {reply}")


if __name__ == "__main__":
    main()
