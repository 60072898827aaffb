// Model files of the file-backed recognition networks in models_path, and the download scripts that a
// missing-model message names.
#pragma once

namespace Qelvaris {

constexpr const char* QVV4_MODEL_NAME = "face_recognition_cpu_v4.qelvaris.enc";
constexpr const char* QVV4_DOWNLOAD_NAME = "download_face_recognition_qvv4_cpu.sh";
constexpr const char* QVV5_MODEL_NAME = "face_recognition_cpu_v5.qelvaris.enc";
constexpr const char* QVV5_DOWNLOAD_NAME = "download_face_recognition_qvv5_cpu.sh";
constexpr const char* QVV6_MODEL_NAME = "face_recognition_cpu_v6.qelvaris.enc";
constexpr const char* QVV6_DOWNLOAD_NAME = "download_face_recognition_qvv6_cpu.sh";
constexpr const char* LITE_V2_MODEL_NAME = "face_recognition_cpu_lite_v2.qelvaris.enc";
constexpr const char* LITE_V2_DOWNLOAD_NAME = "download_face_recognition_lite_v2_cpu.sh";

}  // namespace Qelvaris
