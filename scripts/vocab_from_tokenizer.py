#!/usr/bin/env python3
"""Turns a tokenizer.json into the byte list kovran-bench and the format tests read.

One line per id of the row, 0 to WIDTH-1: the token's bytes in hex; a line starting
with '!' is a special token (its text is a marker, never reply text); an empty line is
an id with no token. Byte-level tokens are mapped back to bytes; SentencePiece pieces
have their word marker turned into a space and <0xHH> pieces into that byte.
"""
import json
import sys


def byte_level_table():
    # The reversible byte-to-character map of byte-level BPE vocabularies.
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars = printable[:]
    extra = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            chars.append(256 + extra)
            extra += 1
    return {chr(c): b for b, c in zip(printable, chars)}


def main():
    source, width, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(source, encoding="utf-8") as f:
        tok = json.load(f)
    decoder = json.dumps(tok.get("decoder"))
    byte_level = "ByteLevel" in decoder
    table = byte_level_table()
    lines = [""] * width
    for text, i in tok["model"]["vocab"].items():
        if i >= width:
            continue
        if byte_level:
            data = bytes(table[c] for c in text)
        elif len(text) == 6 and text.startswith("<0x") and text.endswith(">"):
            data = bytes([int(text[3:5], 16)])
        else:
            data = text.replace("\u2581", " ").encode("utf-8")
        lines[i] = data.hex()
    for added in tok.get("added_tokens", []):
        i = added["id"]
        if i < width and added.get("special", False):
            lines[i] = "!" + added["content"].encode("utf-8").hex()
        elif i < width:
            lines[i] = added["content"].encode("utf-8").hex()
    with open(target, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
