#!/usr/bin/python3
"""Writes a tiny llama GGUF model that answers every prompt with one word and
then its end of text: SOURCE OUT.

SOURCE is a llama.cpp release tree holding gguf-py/ and
models/ggml-vocab-llama-spm.gguf. Attention and feed-forward are zeroed, so each
step sees only its own token, and the embeddings and output rows are set so
that any token is followed by the word and the word by the end; the rest is
random. A reply then costs two steps however long the limit, which keeps tests
that ask for 160 tokens quick even when llama-server's threads share a busy
machine.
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
eos = None
for field in vocab.fields.values():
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


embeddings = random(n_vocab, n_embd)
output = random(n_vocab, n_embd)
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
writer.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
writer.add_tensor("output.weight", output)
for i in range(n_layer):
    writer.add_tensor(f"blk.{i}.attn_norm.weight", np.ones(n_embd, dtype=np.float32))
    for part in ("q", "k", "v"):
        writer.add_tensor(f"blk.{i}.attn_{part}.weight", random(n_embd, n_embd))
    attn_out = random(n_embd, n_embd)
    ffn_down = random(n_embd, n_ff)
    attn_out[:] = 0.0
    ffn_down[:] = 0.0
    writer.add_tensor(f"blk.{i}.attn_output.weight", attn_out)
    writer.add_tensor(f"blk.{i}.ffn_norm.weight", np.ones(n_embd, dtype=np.float32))
    writer.add_tensor(f"blk.{i}.ffn_gate.weight", random(n_ff, n_embd))
    writer.add_tensor(f"blk.{i}.ffn_up.weight", random(n_ff, n_embd))
    writer.add_tensor(f"blk.{i}.ffn_down.weight", ffn_down)

writer.write_header_to_file()
writer.write_kv_data_to_file()
writer.write_tensors_to_file()
writer.close()
