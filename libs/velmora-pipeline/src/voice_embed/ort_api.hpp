/*
 * Describes the library's binary interface by hand, so it can be opened at run time without being
 * linked. The loader looks up the exported entry point, asks the ApiBase it returns for a table of
 * a given version, and makes its further calls through the function pointers in that table.
 * Position is the whole contract: padding keeps each pointer in its slot, and the assertions check
 * this at compile time. Calls that return a Status give null on success, and otherwise a status
 * the caller has to release.
 */
#pragma once
// The few entries of ONNX Runtime's C API table that the voice embedding calls. The table is a
// struct of function pointers whose order never changes between releases; slots we do not call are
// padding. Every entry here has been in the table since its first version.
#include <cstddef>
#include <cstdint>

namespace velmora::pipeline::ort {

// The table version we ask for: the one these slots were checked against.
inline constexpr std::uint32_t kApiVersion = 17;

// These stay incomplete because only pointers to them are passed around. The library creates the
// objects, and they go back to it through the matching release entry, not through delete.
struct Env;
struct Status;
struct Session;
struct SessionOptions;
struct RunOptions;
struct Value;
struct MemoryInfo;
struct TensorTypeAndShapeInfo;

// The numbers are passed straight to the library and must match its own, and the fixed int type
// gives the arguments the width it expects.
enum LoggingLevel : int { kLogWarning = 2, kLogError = 3 };
enum ElementType : int { kElementFloat = 1 };
enum AllocatorType : int { kArenaAllocator = 1 };
enum MemType : int { kMemTypeDefault = 0 };

// Slots are counted from 0, one pointer each, and a padding member is named after the slots it
// covers: 11 to 48 is 48 - 11 + 1 = 38 entries. When using a further slot, split the padding
// around it so that the later ones do not move.
struct Api {
    void* unused_0_1[2];
    const char* (*GetErrorMessage)(const Status*);                                       // 2
    Status* (*CreateEnv)(LoggingLevel, const char* log_id, Env** out);                   // 3
    void* unused_4_6[3];
    // The path is a char string, as the library takes it on POSIX systems; its Windows build
    // expects wide characters.
    Status* (*CreateSession)(const Env*, const char* model_path, const SessionOptions*, Session** out);  // 7
    void* unused_8;
    // An output pointer that is null on entry asks the library to allocate the value, and the
    // caller then has to release it.
    Status* (*Run)(Session*, const RunOptions*, const char* const* input_names, const Value* const* inputs,
                   std::size_t input_count, const char* const* output_names, std::size_t output_count,
                   Value** outputs);                                                    // 9
    Status* (*CreateSessionOptions)(SessionOptions** out);                              // 10
    void* unused_11_48[38];
    // The tensor borrows the buffer and does not copy it, so the data must outlive the value.
    Status* (*CreateTensorWithDataAsOrtValue)(const MemoryInfo*, void* data, std::size_t data_bytes,
                                              const std::int64_t* shape, std::size_t shape_len, ElementType,
                                              Value** out);                             // 49
    void* unused_50;
    Status* (*GetTensorMutableData)(Value*, void** out);                                // 51
    void* unused_52_59[8];
    Status* (*GetTensorElementType)(const TensorTypeAndShapeInfo*, ElementType* out);   // 60
    void* unused_61_63[3];
    Status* (*GetTensorShapeElementCount)(const TensorTypeAndShapeInfo*, std::size_t* out);  // 64
    Status* (*GetTensorTypeAndShape)(const Value*, TensorTypeAndShapeInfo** out);       // 65
    void* unused_66_68[3];
    Status* (*CreateCpuMemoryInfo)(AllocatorType, MemType, MemoryInfo** out);           // 69
    void* unused_70_92[23];  // the environment is never released
    void (*ReleaseStatus)(Status*);                                                      // 93
    void (*ReleaseMemoryInfo)(MemoryInfo*);                                              // 94
    void (*ReleaseSession)(Session*);                                                    // 95
    void (*ReleaseValue)(Value*);                                                        // 96
    void* unused_97_98[2];
    void (*ReleaseTensorTypeAndShapeInfo)(TensorTypeAndShapeInfo*);                      // 99
    void (*ReleaseSessionOptions)(SessionOptions*);                                      // 100
};

// Compares the byte offset with the slot number times the pointer size; Run in slot 9 must sit at
// byte 72 where pointers take 8 bytes. A wrong padding count would otherwise call some other
// function at run time. The parameter lists are not checked by this.
#define VELMORA_ORT_SLOT(name, slot) static_assert(offsetof(Api, name) == (slot) * sizeof(void*))
VELMORA_ORT_SLOT(GetErrorMessage, 2);
VELMORA_ORT_SLOT(CreateEnv, 3);
VELMORA_ORT_SLOT(CreateSession, 7);
VELMORA_ORT_SLOT(Run, 9);
VELMORA_ORT_SLOT(CreateSessionOptions, 10);
VELMORA_ORT_SLOT(CreateTensorWithDataAsOrtValue, 49);
VELMORA_ORT_SLOT(GetTensorMutableData, 51);
VELMORA_ORT_SLOT(GetTensorElementType, 60);
VELMORA_ORT_SLOT(GetTensorShapeElementCount, 64);
VELMORA_ORT_SLOT(GetTensorTypeAndShape, 65);
VELMORA_ORT_SLOT(CreateCpuMemoryInfo, 69);
VELMORA_ORT_SLOT(ReleaseStatus, 93);
VELMORA_ORT_SLOT(ReleaseMemoryInfo, 94);
VELMORA_ORT_SLOT(ReleaseSession, 95);
VELMORA_ORT_SLOT(ReleaseValue, 96);
VELMORA_ORT_SLOT(ReleaseTensorTypeAndShapeInfo, 99);
VELMORA_ORT_SLOT(ReleaseSessionOptions, 100);
#undef VELMORA_ORT_SLOT

// What the library's exported OrtGetApiBase returns.
struct ApiBase {
    // Gives null when the library does not support the requested version, so the result has to be
    // tested before use.
    const Api* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};
using GetApiBaseFn = const ApiBase* (*)();

}  // namespace velmora::pipeline::ort
