#pragma once
// The CUB block radix sort on the emulated device: cub::BlockRadixSort with the template parameters
// of the CUDA toolkit's class, for unsigned integer keys and values (or keys only).
//
// Contract, as the real class gives it:
//  - blocked arrangement: thread t holds items t * ITEMS_PER_THREAD onward, in input and output;
//  - stable: equal keys keep their input order, in Sort and in SortDescending alike (descending
//    order reverses the digit order of the ranking; it does not invert the keys);
//  - bits [begin_bit, end_bit) take part, in passes of RADIX_BITS from the least significant bit;
//  - every thread of the block calls it; block barriers separate the ranking, the scan and the
//    exchanges of each pass, and the TempStorage (passed to the constructor) is reused between the
//    phases, so reusing it after a call needs a block barrier first, as with the real class.
// sizeof(TempStorage) never exceeds the real class's for the same parameters (36 bytes per thread
// for the ranking, or the exchange of the whole tile, whichever is larger; the real class adds
// padding to both).

#include <cstdint>
#include <type_traits>

#include <emudev/builtins.h>

enum cudaSharedMemConfig {
    cudaSharedMemBankSizeDefault = 0,
    cudaSharedMemBankSizeFourByte = 1,
    cudaSharedMemBankSizeEightByte = 2,
};

namespace cub {

struct NullType {};

enum BlockScanAlgorithm {
    BLOCK_SCAN_RAKING,
    BLOCK_SCAN_RAKING_MEMOIZE,
    BLOCK_SCAN_WARP_SCANS,
};

template <typename KeyT, int BLOCK_DIM_X, int ITEMS_PER_THREAD, typename ValueT = NullType,
          int RADIX_BITS = 4, bool MEMOIZE_OUTER_SCAN = true,
          BlockScanAlgorithm INNER_SCAN_ALGORITHM = BLOCK_SCAN_WARP_SCANS,
          cudaSharedMemConfig SMEM_CONFIG = cudaSharedMemBankSizeFourByte, int BLOCK_DIM_Y = 1,
          int BLOCK_DIM_Z = 1>
class BlockRadixSort {
    static_assert(std::is_integral_v<KeyT> && std::is_unsigned_v<KeyT>,
                  "the emulated BlockRadixSort sorts unsigned integer keys");
    static constexpr bool KEYS_ONLY = std::is_same_v<ValueT, NullType>;
    static_assert(KEYS_ONLY || (std::is_integral_v<ValueT> && sizeof(ValueT) <= 8),
                  "the emulated BlockRadixSort carries integer values");
    static_assert(RADIX_BITS >= 1 && RADIX_BITS <= 8, "1 to 8 radix bits");

    static constexpr int BLOCK_THREADS = BLOCK_DIM_X * BLOCK_DIM_Y * BLOCK_DIM_Z;
    static constexpr int TILE_ITEMS = BLOCK_THREADS * ITEMS_PER_THREAD;
    static constexpr int RADIX_DIGITS = 1 << RADIX_BITS;
    static_assert(TILE_ITEMS <= 65535, "digit counters are 16 bits, as in the real class");

    // Digit counters, digit-major: counter[d * BLOCK_THREADS + t] = items of thread t with digit
    // d. Each thread scans its own RADIX_DIGITS consecutive counters (a raking segment) and posts
    // the segment total; one thread scans the totals.
    struct RankStorage {
        uint16_t counters[RADIX_DIGITS * BLOCK_THREADS];
        uint32_t totals[BLOCK_THREADS];
    };
    using ExchangeValueT = std::conditional_t<KEYS_ONLY, KeyT, ValueT>;
    union Storage {
        RankStorage rank;
        KeyT keys[TILE_ITEMS];
        ExchangeValueT values[TILE_ITEMS];
    };

  public:
    struct alignas(16) TempStorage {
        unsigned char bytes[sizeof(Storage)];
    };

    // Every thread of a block of exactly BLOCK_DIM_X x BLOCK_DIM_Y x BLOCK_DIM_Z threads takes
    // part; another block shape would make the real class read and write outside its storage or
    // wait at its barriers forever, so the emulated one reports it.
    explicit BlockRadixSort(TempStorage& temp_storage)
        : storage_(checked_storage(temp_storage)),
          linear_tid_(static_cast<int>(threadIdx.x +
                                       BLOCK_DIM_X * (threadIdx.y + BLOCK_DIM_Y * threadIdx.z))) {}

    void Sort(KeyT (&keys)[ITEMS_PER_THREAD], int begin_bit = 0, int end_bit = sizeof(KeyT) * 8) {
        ExchangeValueT none[ITEMS_PER_THREAD] = {};
        sort<false, false>(keys, none, begin_bit, end_bit);
    }
    void SortDescending(KeyT (&keys)[ITEMS_PER_THREAD], int begin_bit = 0,
                        int end_bit = sizeof(KeyT) * 8) {
        ExchangeValueT none[ITEMS_PER_THREAD] = {};
        sort<true, false>(keys, none, begin_bit, end_bit);
    }
    template <typename V = ValueT, typename = std::enable_if_t<!std::is_same_v<V, NullType>>>
    void Sort(KeyT (&keys)[ITEMS_PER_THREAD], V (&values)[ITEMS_PER_THREAD], int begin_bit = 0,
              int end_bit = sizeof(KeyT) * 8) {
        sort<false, true>(keys, values, begin_bit, end_bit);
    }
    template <typename V = ValueT, typename = std::enable_if_t<!std::is_same_v<V, NullType>>>
    void SortDescending(KeyT (&keys)[ITEMS_PER_THREAD], V (&values)[ITEMS_PER_THREAD],
                        int begin_bit = 0, int end_bit = sizeof(KeyT) * 8) {
        sort<true, true>(keys, values, begin_bit, end_bit);
    }

  private:
    Storage& storage_;

    static Storage& checked_storage(TempStorage& temp_storage) {
        const dim3 b = blockDim;
        if (b.x != static_cast<unsigned>(BLOCK_DIM_X) ||
            b.y != static_cast<unsigned>(BLOCK_DIM_Y) ||
            b.z != static_cast<unsigned>(BLOCK_DIM_Z)) {
            ::emudev::fault("cub::BlockRadixSort",
                            "the block is %ux%ux%u threads, the sort was instantiated for %dx%dx%d",
                            b.x, b.y, b.z, BLOCK_DIM_X, BLOCK_DIM_Y, BLOCK_DIM_Z);
        }
        return *reinterpret_cast<Storage*>(&temp_storage);
    }
    const int linear_tid_;

    template <bool DESCENDING, bool WITH_VALUES>
    void sort(KeyT (&keys)[ITEMS_PER_THREAD], ExchangeValueT (&values)[ITEMS_PER_THREAD],
              int begin_bit, int end_bit) {
        if (begin_bit < 0 || end_bit > static_cast<int>(sizeof(KeyT) * 8) || begin_bit > end_bit) {
            ::emudev::fault("cub::BlockRadixSort", "bit range [%d, %d) outside the %d-bit key",
                            begin_bit, end_bit, static_cast<int>(sizeof(KeyT) * 8));
        }
        for (int bit = begin_bit; bit < end_bit; bit += RADIX_BITS) {
            const int pass_bits = end_bit - bit < RADIX_BITS ? end_bit - bit : RADIX_BITS;
            const KeyT digit_mask = static_cast<KeyT>((1u << pass_bits) - 1u);
            int ranks[ITEMS_PER_THREAD];
            rank<DESCENDING>(keys, bit, digit_mask, ranks);
            exchange(keys, ranks);
            if constexpr (WITH_VALUES) exchange(values, ranks);
        }
    }

    // Stable rank of every item by its digit; ranks[i] is the item's position in the pass's
    // output. Ends with a block barrier after the last read of the counters.
    template <bool DESCENDING>
    void rank(const KeyT (&keys)[ITEMS_PER_THREAD], int bit, KeyT digit_mask,
              int (&ranks)[ITEMS_PER_THREAD]) {
        RankStorage& s = storage_.rank;
        int digit[ITEMS_PER_THREAD];
        int local[ITEMS_PER_THREAD];  // earlier items of this thread with the same digit
        uint32_t count[RADIX_DIGITS] = {};
        for (int i = 0; i < ITEMS_PER_THREAD; ++i) {
            int d = static_cast<int>((keys[i] >> bit) & digit_mask);
            if (DESCENDING) d = RADIX_DIGITS - 1 - d;
            digit[i] = d;
            local[i] = static_cast<int>(count[d]++);
        }
        for (int d = 0; d < RADIX_DIGITS; ++d) {
            s.counters[d * BLOCK_THREADS + linear_tid_] = static_cast<uint16_t>(count[d]);
        }
        __syncthreads();
        // Raking: thread t scans counters [t * RADIX_DIGITS, (t + 1) * RADIX_DIGITS).
        uint32_t seg[RADIX_DIGITS];
        uint32_t total = 0;
        for (int j = 0; j < RADIX_DIGITS; ++j) {
            seg[j] = total;
            total += s.counters[linear_tid_ * RADIX_DIGITS + j];
        }
        s.totals[linear_tid_] = total;
        __syncthreads();
        if (linear_tid_ == 0) {
            uint32_t run = 0;
            for (int t = 0; t < BLOCK_THREADS; ++t) {
                const uint32_t v = s.totals[t];
                s.totals[t] = run;
                run += v;
            }
        }
        __syncthreads();
        const uint32_t base = s.totals[linear_tid_];
        for (int j = 0; j < RADIX_DIGITS; ++j) {
            s.counters[linear_tid_ * RADIX_DIGITS + j] = static_cast<uint16_t>(base + seg[j]);
        }
        __syncthreads();
        for (int i = 0; i < ITEMS_PER_THREAD; ++i) {
            ranks[i] = s.counters[digit[i] * BLOCK_THREADS + linear_tid_] + local[i];
        }
        __syncthreads();
    }

    // Scatter to the ranked positions, read back in blocked arrangement.
    template <typename T>
    void exchange(T (&items)[ITEMS_PER_THREAD], const int (&ranks)[ITEMS_PER_THREAD]) {
        T* buf = exchange_buffer<T>();
        for (int i = 0; i < ITEMS_PER_THREAD; ++i) buf[ranks[i]] = items[i];
        __syncthreads();
        for (int i = 0; i < ITEMS_PER_THREAD; ++i) {
            items[i] = buf[linear_tid_ * ITEMS_PER_THREAD + i];
        }
        __syncthreads();
    }

    template <typename T>
    T* exchange_buffer() {
        if constexpr (std::is_same_v<T, KeyT>) {
            return storage_.keys;
        } else {
            return storage_.values;
        }
    }
};

}  // namespace cub
