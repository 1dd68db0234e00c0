#!/usr/bin/python3
"""Writes a tiny llama GGUF with random weights for the llama-server tests.

64 wide, 2 layers, 4 heads, feed-forward 128, with the vocabulary (and its
special tokens) of a vocabulary-only GGUF and a small chat template. It loads
in a blink and its words are nonsense: tests check shapes, never wording.

usage: make_tiny_model.py GGUF_PY_DIR VOCAB.gguf OUT.gguf
"""
import os
import sys

sys.path.insert(0, sys.argv[1])
import numpy as np  # noqa: E402
import gguf  # noqa: E402

VOCAB, OUT = sys.argv[2], sys.argv[3]
WIDTH, LAYERS, HEADS, FEED_FORWARD = 64, 2, 4, 128

CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "<|{{ message['role'] }}|>\n{{ message['content'] }}\n"
    "{% endfor %}"
    "{% if add_generation_prompt %}<|assistant|>\n{% endif %}"
)

reader = gguf.GGUFReader(VOCAB)
tokens = reader.fields["tokenizer.ggml.tokens"].contents()
n_vocab = len(tokens)

temporary = OUT + ".tmp"
writer = gguf.GGUFWriter(temporary, "llama")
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
for name, field in reader.fields.items():
    if not name.startswith("tokenizer."):
        continue
    main = field.types[0]
    if main == gguf.GGUFValueType.ARRAY:
        writer.add_key_value(name, field.contents(), main, sub_type=field.types[-1])
    else:
        writer.add_key_value(name, field.contents(), main)
writer.add_chat_template(CHAT_TEMPLATE)

rng = np.random.default_rng(20261218)


def weights(*shape):
    return (rng.standard_normal(shape) * 0.02).astype(np.float32)


writer.add_tensor("token_embd.weight", weights(n_vocab, WIDTH))
writer.add_tensor("output_norm.weight", np.ones(WIDTH, dtype=np.float32))
writer.add_tensor("output.weight", weights(n_vocab, WIDTH))
for layer in range(LAYERS):
    block = f"blk.{layer}."
    writer.add_tensor(block + "attn_norm.weight", np.ones(WIDTH, dtype=np.float32))
    for part in ("attn_q", "attn_k", "attn_v", "attn_output"):
        writer.add_tensor(block + part + ".weight", weights(WIDTH, WIDTH))
    writer.add_tensor(block + "ffn_norm.weight", np.ones(WIDTH, dtype=np.float32))
    writer.add_tensor(block + "ffn_gate.weight", weights(FEED_FORWARD, WIDTH))
    writer.add_tensor(block + "ffn_up.weight", weights(FEED_FORWARD, WIDTH))
    writer.add_tensor(block + "ffn_down.weight", weights(WIDTH, FEED_FORWARD))

writer.write_header_to_file()
writer.write_kv_data_to_file()
writer.write_tensors_to_file()
writer.close()
os.replace(temporary, OUT)
