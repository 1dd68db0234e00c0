#!/usr/bin/python3
"""Writes one of the tiny llama GGUF models of the tests and benchmarks.

usage: make_tiny_model.py rambling|brief LLAMA_CPP_SOURCE OUT.gguf

LLAMA_CPP_SOURCE is a llama.cpp release tree holding gguf-py/ and
models/ggml-vocab-llama-spm.gguf, whose vocabulary (and special tokens) both
models take. Both are 64 wide, 2 layers, 4 heads, feed-forward 128, and load in
a blink; their words are nonsense: tests check shapes, never wording.

rambling: random weights, so it writes up to any token limit (the
  supervisor's tests and benchmarks).
brief: attention and feed-forward are zeroed, so each step sees only its own
  token, and the embeddings and output rows are set so that any token is
  followed by the word and the word by the end; the rest is random. A reply
  then costs two steps however long the limit, which keeps tests that ask for
  160 tokens quick even when llama-server's threads share a busy machine.

OUT appears whole or not at all: it is written under a temporary name first.
"""
import os
import sys

import numpy as np

KIND, SOURCE, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
if KIND not in ("rambling", "brief"):
    sys.exit("the kind is rambling or brief")
sys.path.insert(0, os.path.join(SOURCE, "gguf-py"))
import gguf  # noqa: E402

WIDTH, LAYERS, HEADS, FEED_FORWARD = 64, 2, 4, 128
VOCAB = gguf.GGUFReader(os.path.join(SOURCE, "models", "ggml-vocab-llama-spm.gguf"))


def ones(n):
    return np.ones(n, dtype=np.float32)


def write_rambling(writer):
    writer.add_name("tiny random llama")
    writer.add_context_length(4096)
    writer.add_embedding_length(WIDTH)
    writer.add_block_count(LAYERS)
    writer.add_feed_forward_length(FEED_FORWARD)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(HEADS)
    writer.add_rope_dimension_count(WIDTH // HEADS)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)
    # Every tokenizer key of the vocabulary file, with its own value type.
    for name, field in VOCAB.fields.items():
        if not name.startswith("tokenizer."):
            continue
        main = field.types[0]
        if main == gguf.GGUFValueType.ARRAY:
            writer.add_key_value(name, field.contents(), main, sub_type=field.types[-1])
        else:
            writer.add_key_value(name, field.contents(), main)
    writer.add_chat_template(
        "{% for message in messages %}"
        "<|{{ message['role'] }}|>\n{{ message['content'] }}\n"
        "{% endfor %}"
        "{% if add_generation_prompt %}<|assistant|>\n{% endif %}")

    n_vocab = len(VOCAB.fields["tokenizer.ggml.tokens"].contents())
    rng = np.random.default_rng(20261218)

    def weights(*shape):
        return (rng.standard_normal(shape) * 0.02).astype(np.float32)

    writer.add_tensor("token_embd.weight", weights(n_vocab, WIDTH))
    writer.add_tensor("output_norm.weight", ones(WIDTH))
    writer.add_tensor("output.weight", weights(n_vocab, WIDTH))
    for layer in range(LAYERS):
        block = f"blk.{layer}."
        writer.add_tensor(block + "attn_norm.weight", ones(WIDTH))
        for part in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor(block + part + ".weight", weights(WIDTH, WIDTH))
        writer.add_tensor(block + "ffn_norm.weight", ones(WIDTH))
        writer.add_tensor(block + "ffn_gate.weight", weights(FEED_FORWARD, WIDTH))
        writer.add_tensor(block + "ffn_up.weight", weights(FEED_FORWARD, WIDTH))
        writer.add_tensor(block + "ffn_down.weight", weights(WIDTH, FEED_FORWARD))


def write_brief(writer):
    writer.add_context_length(2048)
    writer.add_embedding_length(WIDTH)
    writer.add_block_count(LAYERS)
    writer.add_feed_forward_length(FEED_FORWARD)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(HEADS)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_rope_dimension_count(WIDTH // HEADS)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)
    tokens = None
    eos = None
    for field in VOCAB.fields.values():
        if not field.name.startswith("tokenizer."):
            continue
        value = field.contents()
        kind = field.types[0]
        if field.name == "tokenizer.ggml.tokens":
            tokens = value
        if field.name == "tokenizer.ggml.eos_token_id":
            eos = value
        if kind == gguf.GGUFValueType.ARRAY:
            writer.add_array(field.name, value)
        elif kind == gguf.GGUFValueType.STRING:
            writer.add_string(field.name, value)
        elif kind == gguf.GGUFValueType.BOOL:
            writer.add_bool(field.name, value)
        elif kind == gguf.GGUFValueType.UINT32:
            writer.add_uint32(field.name, value)
    writer.add_chat_template(
        "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}\n{% endfor %}"
        "{% if add_generation_prompt %}<|assistant|>{% endif %}")

    rng = np.random.default_rng(7)
    n_vocab = len(tokens)

    def random(*shape):
        return (rng.standard_normal(shape) * 0.02).astype(np.float32)

    embeddings = random(n_vocab, WIDTH)
    output = random(n_vocab, WIDTH)
    word = tokens.index("\u2581Hello")
    # Every token points along the first axis, the word along the second; after
    # the norm each is a unit of rms 1, so the rows below give logits of 40.
    embeddings[:, 0] = 8.0
    embeddings[word] = 0.0
    embeddings[word, 1] = 8.0
    output[word] = 0.0
    output[word, 0] = 5.0
    output[eos] = 0.0
    output[eos, 1] = 5.0

    writer.add_tensor("token_embd.weight", embeddings)
    writer.add_tensor("output_norm.weight", ones(WIDTH))
    writer.add_tensor("output.weight", output)
    for i in range(LAYERS):
        writer.add_tensor(f"blk.{i}.attn_norm.weight", ones(WIDTH))
        for part in ("q", "k", "v"):
            writer.add_tensor(f"blk.{i}.attn_{part}.weight", random(WIDTH, WIDTH))
        attn_out = random(WIDTH, WIDTH)
        ffn_down = random(WIDTH, FEED_FORWARD)
        attn_out[:] = 0.0
        ffn_down[:] = 0.0
        writer.add_tensor(f"blk.{i}.attn_output.weight", attn_out)
        writer.add_tensor(f"blk.{i}.ffn_norm.weight", ones(WIDTH))
        writer.add_tensor(f"blk.{i}.ffn_gate.weight", random(FEED_FORWARD, WIDTH))
        writer.add_tensor(f"blk.{i}.ffn_up.weight", random(FEED_FORWARD, WIDTH))
        writer.add_tensor(f"blk.{i}.ffn_down.weight", ffn_down)


temporary = OUT + ".tmp"
writer = gguf.GGUFWriter(temporary, "llama")
(write_rambling if KIND == "rambling" else write_brief)(writer)
writer.write_header_to_file()
writer.write_kv_data_to_file()
writer.write_tensors_to_file()
writer.close()
os.replace(temporary, OUT)
