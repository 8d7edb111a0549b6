// The BLAKE3 C implementation, built with two entry points of ours that hash one whole subtree
// apart from the hasher and join it in later. Whole pieces of a long input can then be hashed on
// several threads; joined in order they give exactly the hash of the serial update.
#include "blake3.c"

// The two top chaining values of the subtree of `len` bytes (a power of two of at least two
// chunks) that starts at chunk `chunk_counter` of a plain hash.
void vumo_blake3_subtree(const uint8_t *input, size_t len, uint64_t chunk_counter,
                         uint8_t out[2 * BLAKE3_OUT_LEN]) {
  compress_subtree_to_parent_node(input, len, IV, chunk_counter, 0, out);
}

// Joins a subtree made by vumo_blake3_subtree as the next `len` bytes of the input. The hasher
// holds no partial chunk and its position is a multiple of `len`.
int vumo_blake3_join_subtree(blake3_hasher *self, const uint8_t cvs[2 * BLAKE3_OUT_LEN], size_t len) {
  const uint64_t chunks = len / BLAKE3_CHUNK_LEN;
  // A whole chunk kept back by the last update is not the root now that more input follows:
  // close it as the next update would.
  if (chunk_state_len(&self->chunk) == BLAKE3_CHUNK_LEN) {
    output_t output = chunk_state_output(&self->chunk);
    uint8_t chunk_cv[BLAKE3_OUT_LEN];
    output_chaining_value(&output, chunk_cv);
    hasher_push_cv(self, chunk_cv, self->chunk.chunk_counter);
    chunk_state_reset(&self->chunk, self->key, self->chunk.chunk_counter + 1);
  }
  if (chunk_state_len(&self->chunk) != 0 || chunks < 2 || (chunks & (chunks - 1)) != 0 ||
      (self->chunk.chunk_counter & (chunks - 1)) != 0)
    return 0;
  uint8_t cv[BLAKE3_OUT_LEN];
  memcpy(cv, cvs, BLAKE3_OUT_LEN);
  hasher_push_cv(self, cv, self->chunk.chunk_counter);
  memcpy(cv, cvs + BLAKE3_OUT_LEN, BLAKE3_OUT_LEN);
  hasher_push_cv(self, cv, self->chunk.chunk_counter + chunks / 2);
  self->chunk.chunk_counter += chunks;
  return 1;
}
