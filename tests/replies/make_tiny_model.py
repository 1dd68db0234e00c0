#!/usr/bin/python3
"""Writes a tiny llama GGUF model with random weights: SOURCE OUT.

SOURCE is a llama.cpp release tree holding gguf-py/ and
models/ggml-vocab-llama-spm.gguf. The words it writes are nonsense; it exists so
that tests can run the real server quickly.
"""
import sys

import numpy as np

sys.path.insert(0, sys.argv[1] + "/gguf-py")
import gguf  # noqa: E402

source, out = sys.argv[1], sys.argv[2]
vocab = gguf.GGUFReader(source + "/models/ggml-vocab-llama-spm.gguf")

n_embd, n_layer, n_head, n_ff, n_ctx = 64, 2, 4, 128, 2048
writer = gguf.GGUFWriter(out, "llama")
writer.add_context_length(n_ctx)
writer.add_embedding_length(n_embd)
writer.add_block_count(n_layer)
writer.add_feed_forward_length(n_ff)
writer.add_head_count(n_head)
writer.add_head_count_kv(n_head)
writer.add_layer_norm_rms_eps(1e-5)
writer.add_rope_dimension_count(n_embd // n_head)
writer.add_file_type(gguf.LlamaFileType.ALL_F32)

tokens = None
for field in vocab.fields.values():
    if not field.name.startswith("tokenizer."):
        continue
    value = field.contents()
    kind = field.types[0]
    if field.name == "tokenizer.ggml.tokens":
        tokens = value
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


def tensor(name, *shape):
    writer.add_tensor(name, (rng.standard_normal(shape) * 0.02).astype(np.float32))


tensor("token_embd.weight", n_vocab, n_embd)
writer.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
tensor("output.weight", n_vocab, n_embd)
for i in range(n_layer):
    writer.add_tensor(f"blk.{i}.attn_norm.weight", np.ones(n_embd, dtype=np.float32))
    for part in ("q", "k", "v", "output"):
        tensor(f"blk.{i}.attn_{part}.weight", n_embd, n_embd)
    writer.add_tensor(f"blk.{i}.ffn_norm.weight", np.ones(n_embd, dtype=np.float32))
    tensor(f"blk.{i}.ffn_gate.weight", n_ff, n_embd)
    tensor(f"blk.{i}.ffn_up.weight", n_ff, n_embd)
    tensor(f"blk.{i}.ffn_down.weight", n_embd, n_ff)

writer.write_header_to_file()
writer.write_kv_data_to_file()
writer.write_tensors_to_file()
writer.close()
