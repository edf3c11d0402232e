/*
 * Reads a run's "logits" output into a row-major float array. logits_output picks the output by
 * name from a run's outputs. extract_logits hands it to copy_f32_tensor, which checks in turn that
 * the value is a tensor, that its memory can be read from the host, and that its elements are
 * 32-bit floats; it then copies the data and folds the shape into rows x columns. A failure there
 * carries only the reason, and extract_logits puts the caller's "{name} tensor" above it. The two
 * name helpers only build error messages.
 */
#include "onnx/logits.h"

#include <string>

namespace hemlat {
namespace {

// Any ONNXType not listed here, ONNX_TYPE_UNKNOWN included, reads "Unknown" in the "not a tensor"
// message.
std::string_view value_kind(ONNXType type) {
  switch (type) {
    case ONNX_TYPE_TENSOR:
      return "Tensor";
    case ONNX_TYPE_SEQUENCE:
      return "Sequence";
    case ONNX_TYPE_MAP:
      return "Map";
    case ONNX_TYPE_OPAQUE:
      return "Opaque";
    case ONNX_TYPE_SPARSETENSOR:
      return "SparseTensor";
    case ONNX_TYPE_OPTIONAL:
      return "Optional";
    default:
      return "Unknown";
  }
}

// Short element type names: the kind as a letter and the width in bits.
std::string_view element_name(ONNXTensorElementDataType type) {
  // Any element type not listed, UNDEFINED included, reads "undefined".
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "f32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "f16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return "bf16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "f64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "i8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
      return "i16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "i32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "i64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "u8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
      return "u16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
      return "u32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
      return "u64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return "String";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64:
      return "c64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128:
      return "c128";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FN:
      return "f8e4m3fn";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FNUZ:
      return "f8e4m3fnuz";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2:
      return "f8e5m2";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2FNUZ:
      return "f8e5m2fnuz";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E8M0:
      return "f8e8m0";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT4E2M1:
      return "f4e2m1";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT4:
      return "i4";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT4:
      return "u4";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT2:
      return "i2";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT2:
      return "u2";
    default:
      return "undefined";
  }
}

// The checks and the copy; the failure is the bare reason, put under "{name} tensor" by the caller.
Chained<Logits> copy_f32_tensor(OrtValue* output) {
  const OrtApi& api = ort_api();
  // Builds a fresh ChainError with no cause; the ort_check failures below carry ONNX Runtime's
  // message instead.
  auto fail = [](std::string message) -> Chained<Logits> {
    return std::unexpected(ChainError(std::move(message)));
  };

  // The value kind is checked first, so the tensor-only calls below are never made on a sequence
  // or a map.
  ONNXType type = ONNX_TYPE_UNKNOWN;
  if (auto ok = ort_check(api.GetValueType(output, &type)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (type != ONNX_TYPE_TENSOR) {
    return fail("Cannot extract a Tensor<f32> from " + std::string(value_kind(type)));
  }

  const OrtMemoryInfo* memory = nullptr;
  if (auto ok = ort_check(api.GetTensorMemoryInfo(output, &memory)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
  api.MemoryInfoGetDeviceType(memory, &device);
  // A value outside the CPU is accepted only when its memory is host accessible, because the copy
  // below reads it directly through a plain pointer.
  if (device != OrtMemoryInfoDeviceType_CPU &&
      api.MemoryInfoGetDeviceMemType(memory) != OrtDeviceMemoryType_HOST_ACCESSIBLE) {
    const char* device_name = nullptr;
    // The device name serves only the message; a null name leaves the backticks empty.
    if (auto ok = ort_check(api.MemoryInfoGetName(memory, &device_name)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return fail("Cannot extract from value on device `" +
                std::string(device_name != nullptr ? device_name : "") + "`, which is not CPU accessible");
  }

  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto ok = ort_check(api.GetTensorTypeAndShape(output, &raw_info)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The owner releases the shape info on every return below, the failing ones included.
  OrtTensorInfoHandle info(raw_info);
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto ok = ort_check(api.GetTensorElementType(info.get(), &element)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return fail("Cannot extract Tensor<f32> from Tensor<" + std::string(element_name(element)) + ">");
  }

  // The pointer is into the output's own buffer; the floats are copied out below, so the output
  // may be released once this returns.
  void* raw_data = nullptr;
  if (auto ok = ort_check(api.GetTensorMutableData(output, &raw_data)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  std::size_t rank = 0;
  if (auto ok = ort_check(api.GetDimensionsCount(info.get(), &rank)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::vector<std::int64_t> dims(rank);
  if (auto ok = ort_check(api.GetDimensions(info.get(), dims.data(), dims.size())); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Example: dims [3, 3] give 3 rows of 3 columns, dims [2, 4, 3] give 8 rows of 3 columns, and
  // rank 0 keeps one row of one column for a scalar.
  Logits logits;
  logits.rows = 1;
  logits.columns = 1;
  if (rank > 0) {
    // Dimensions of an existing tensor are never negative; their product is its element count.
    logits.columns = static_cast<std::size_t>(dims.back());
    for (std::size_t i = 0; i + 1 < rank; ++i) logits.rows *= static_cast<std::size_t>(dims[i]);
  }
  const float* data = static_cast<const float*>(raw_data);
  // Copies rows x columns floats, which is the tensor's element count.
  logits.data.assign(data, data + logits.rows * logits.columns);
  return logits;
}

}  // namespace

// Returns the first match in output order. The pointer stays owned by its handle in `outputs`, so
// it is valid only while `outputs` lives.
Chained<OrtValue*> logits_output(std::span<const RunOutput> outputs) {
  for (const RunOutput& output : outputs) {
    if (output.name == "logits") return output.value.get();
  }
  return std::unexpected(ChainError("no output named `logits`"));
}

Chained<Logits> extract_logits(OrtValue* output, std::string_view name) {
  auto logits = copy_f32_tensor(output);
  // For example, the cause "Cannot extract Tensor<f32> from Tensor<f16>" ends up under "pell
  // logits tensor".
  if (!logits) return std::unexpected(std::move(logits.error()).context(std::string(name) + " tensor"));
  return logits;
}

}  // namespace hemlat
