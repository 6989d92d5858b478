// What a level-0 checkpoint records of a tile writer and hands back to it on resume. The level-0 spectrogram and IQ
// tile writers implement it; the checkpoint code knows them only through it.
#pragma once

#include <cstdint>
#include <string>

namespace zelvane {

class CheckpointedTileWriter {
public:
    virtual ~CheckpointedTileWriter() = default;

    // The collection's basename and the prep folder the writer was made for.
    virtual std::string collection_id() const = 0;
    virtual std::string out_dir() const = 0;

    // The index file (fragmented ".zlm" or ".iqm"): path, byte position and the running BLAKE3 digest of every byte
    // written to it, as 64 lowercase hex digits.
    virtual std::string meta_path() const = 0;
    virtual int64_t meta_pos() const = 0;
    virtual std::string meta_hash() const = 0;

    // The current data file (".zls" or ".iqs"): path, byte position and data-file number n.
    virtual std::string data_path() const = 0;
    virtual int64_t data_pos() const = 0;
    virtual uint64_t data_file_index() const = 0;

    // Puts everything the positions above count on the disk (data file and index), before a checkpoint names them.
    virtual void sync_files() {}

    // Re-opens both files for update at the given positions after proving that the names are the ones the writer
    // builds for this collection and that the index prefix has the given digest; throws std::runtime_error otherwise.
    virtual void load_checkpoint(const std::string &meta_name, const std::string &data_name, int64_t meta_pos,
                                 int64_t data_pos, uint64_t data_file_index, const std::string &meta_hash) = 0;
};

} // namespace zelvane
