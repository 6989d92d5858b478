// Tiles of a plane's current time row, reused from a pool of spare tiles between rows.
#pragma once

#include <deque>
#include <memory>

namespace zelvane {

// The tile that `tiles` holds at `key`; when there is none, a spare one (or one from `make` when no spare is left)
// is put there and `fresh` is set, telling the caller to give it its region before use.
template <class TileMap, class Make>
typename TileMap::mapped_type take_tile(TileMap &tiles, const typename TileMap::key_type &key,
                                        std::deque<typename TileMap::mapped_type> &spares, Make make, bool &fresh) {
    if (auto found = tiles.find(key); found != tiles.end()) {
        fresh = false;
        return found->second;
    }
    typename TileMap::mapped_type tile;
    if (!spares.empty()) {
        tile = spares.front();
        spares.pop_front();
    } else {
        tile = make();
    }
    fresh = true;
    tiles[key] = tile;
    return tile;
}

} // namespace zelvane
