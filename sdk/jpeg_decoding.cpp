#include "sdk/jpeg_decoding.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/imgcodecs.hpp>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

namespace Qelvaris {

namespace {

// One decoding: the library's state, with the error handler, data source and progress hook that tell this object
// how the data ran. The library reports errors through `error_exit`, which returns here by longjmp: no object with
// a destructor lives in the frames it leaves (the library's own, and `run` after its setjmp).
class Decompressor {
  public:
    Decompressor() {
        info.err = jpeg_std_error(&errors);
        errors.error_exit = failed;
        errors.emit_message = message;
        errors.output_message = quiet;
        source.init_source = nothing;
        source.fill_input_buffer = exhausted;
        source.skip_input_data = skip;
        source.resync_to_restart = jpeg_resync_to_restart;
        source.term_source = nothing;
        progress.progress_monitor = scanning;
        info.client_data = this;
    }
    Decompressor(Decompressor const&) = delete;
    Decompressor& operator=(Decompressor const&) = delete;
    // Frees all the library holds (a no-op on a state that was never created: it is zeroed).
    ~Decompressor() { jpeg_destroy_decompress(&info); }

    enum class Ending { WHOLE, CUT_SHORT, REFUSED, FAILED };

    // Decodes `size` bytes at `data` into `bgr`, once `check` (when given) has passed the frame the library read.
    // The APP1 segments read on the way (where EXIF data lives) are kept in `app1`, each as a whole segment.
    Ending run(uint8_t const* data, size_t size, cv::Mat& bgr, JpegFrameCheck const& check) {
        if (setjmp(jump) != 0) {
            // An error once every row is read (among the markers after the last scan) leaves the picture whole, as
            // the image library takes it, when its data was complete; one before fails the decoding, or tells a
            // file cut short where the bytes had run out.
            if (incomplete()) return Ending::CUT_SHORT;
            if (finishing) return Ending::WHOLE;
            return ranOut ? Ending::CUT_SHORT : Ending::FAILED;
        }
        jpeg_create_decompress(&info);
        info.src = &source;
        info.progress = &progress;
        source.next_input_byte = data;
        source.bytes_in_buffer = size;
        jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
        jpeg_read_header(&info, TRUE);
        // The frame as the library will decode it: the bytes may have changed since the caller read their header.
        if (check && !passes(check)) return Ending::REFUSED;
        // As the image library asks: B, G, R of 1 or 3 components; C, M, Y, K of 4, converted below as it does.
        const bool cmyk = info.num_components == 4;
        info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
        jpeg_start_decompress(&info);
        bgr.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width), CV_8UC3);
        if (cmyk) row.resize(size_t(info.output_width) * 4);
        while (info.output_scanline < info.output_height && !cutShort) {
            const JDIMENSION first = info.output_scanline;
            std::array<JSAMPROW, 16> rows{};
            JDIMENSION count = 1;
            if (cmyk) {
                rows[0] = row.data();
            } else {
                count = std::min<JDIMENSION>(JDIMENSION(rows.size()), info.output_height - first);
                for (JDIMENSION i = 0; i < count; i++) rows[i] = bgr.ptr<uint8_t>(static_cast<int>(first + i));
            }
            if (jpeg_read_scanlines(&info, rows.data(), count) == 0) break;
            if (cmyk) cmykToBgr(row.data(), bgr.ptr<uint8_t>(static_cast<int>(first)), info.output_width);
        }
        if (cutShort) return Ending::CUT_SHORT;
        if (info.output_scanline < info.output_height) return Ending::FAILED;  // (a source that never suspends)
        // Every scan has been read by now but for the last of a single-scan picture, which covers every component:
        // whether the scans present make the whole picture.
        covered = coversEveryCoefficient();
        for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next) {
            if (m->marker != JPEG_APP0 + 1) continue;
            const size_t length = m->data_length + 2;
            app1.insert(app1.end(), {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length & 0xFF)});
            app1.insert(app1.end(), m->data, m->data + m->data_length);
        }
        finishing = true;
        jpeg_finish_decompress(&info);
        return incomplete() ? Ending::CUT_SHORT : Ending::WHOLE;
    }

    std::string refusal;
    std::vector<uint8_t> app1;

  private:
    static Decompressor& self(j_common_ptr info) { return *static_cast<Decompressor*>(info->client_data); }
    static Decompressor& self(j_decompress_ptr info) { return *static_cast<Decompressor*>(info->client_data); }

    static void failed(j_common_ptr info) { std::longjmp(self(info).jump, 1); }
    // Warnings are not printed. Two tell that picture data is missing: a scan needed bits where its data had ended
    // (at the end of the bytes, or at a marker that follows data cut short: a whole scan never needs bits beyond
    // its data), and a restart marker found missing where the next one was due. The library then makes up zeros,
    // which come out as grey or smeared rows.
    static void message(j_common_ptr info, int level) {
        const int code = info->err->msg_code;
        if (level < 0 && (code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC)) self(info).cutShort = true;
    }
    static void quiet(j_common_ptr) {}
    static void nothing(j_decompress_ptr) {}
    // The whole file was handed over at once: asked for more, the source has run out. An end-of-image marker then
    // ends the data, as the JPEG library's own sources do. The arithmetic decoder fills in zeros after the end of
    // its data without a warning, and reads up to the marker that closes it: asked for more within a scan (before
    // its last row is complete), it has run out of data that no marker closed, which only a cut leaves.
    static boolean exhausted(j_decompress_ptr info) {
        static const JOCTET END[2] = {0xFF, JPEG_EOI};
        Decompressor& me = self(info);
        me.ranOut = true;
        if (info->arith_code && info->total_iMCU_rows > 0 && info->input_iMCU_row < info->total_iMCU_rows)
            me.cutShort = true;
        info->src->next_input_byte = END;
        info->src->bytes_in_buffer = sizeof END;
        return TRUE;
    }
    static void skip(j_decompress_ptr info, long count) {
        if (count <= 0) return;
        if (size_t(count) > info->src->bytes_in_buffer) {
            exhausted(info);
            return;
        }
        info->src->next_input_byte += count;
        info->src->bytes_in_buffer -= size_t(count);
    }
    // Called as the library works through the data: the components of the scan at hand are marked as present.
    static void scanning(j_common_ptr common) {
        auto info = reinterpret_cast<j_decompress_ptr>(common);
        for (int i = 0; i < info->comps_in_scan && i < MAX_COMPS_IN_SCAN; i++)
            self(info).scanned |= 1u << (info->cur_comp_info[i]->component_index & 31);
    }
    // Asks `check` about the frame, keeping its refusal. Not inlined: no object with a destructor may live in the
    // frame of `run`, which the library's errors leave by longjmp.
    [[gnu::noinline]] bool passes(JpegFrameCheck const& check) {
        refusal = check(frame());
        return refusal.empty();
    }
    // Whether the picture data read is incomplete: missing bits or markers, or scans that do not cover the picture.
    bool incomplete() const { return cutShort || (finishing && !covered); }
    // The frame after jpeg_read_header: a decoding of several scans (progressive, or a first scan without every
    // component) keeps the coefficients of every block, 64 16-bit values, of every component, rounded up to whole
    // sampling units as the library allocates them.
    JpegFrame frame() const {
        JpegFrame out;
        out.width = info.image_width;
        out.height = info.image_height;
        if (!info.progressive_mode && info.comps_in_scan >= info.num_components) return out;
        for (int c = 0; c < info.num_components; c++) {
            jpeg_component_info const& component = info.comp_info[c];
            const auto roundUp = [](uint64_t count, int unit) {
                return (count + uint64_t(unit) - 1) / uint64_t(unit) * uint64_t(unit);
            };
            out.workingBytes += roundUp(component.width_in_blocks, component.h_samp_factor) *
                                roundUp(component.height_in_blocks, component.v_samp_factor) * DCTSIZE2 * sizeof(JCOEF);
        }
        return out;
    }
    // A sequential picture: every component was in a scan. A progressive one: every coefficient of every component
    // reached its full precision (the last approximation step of 0).
    bool coversEveryCoefficient() const {
        if (!info.progressive_mode)
            return scanned == (info.num_components >= 32 ? ~0u : (1u << info.num_components) - 1);
        if (!info.coef_bits) return false;
        for (int c = 0; c < info.num_components; c++)
            for (int k = 0; k < DCTSIZE2; k++)
                if (info.coef_bits[c][k] != 0) return false;
        return true;
    }
    // The image library's conversion of C, M, Y, K samples (as the JPEG library hands them over) into B, G, R.
    static void cmykToBgr(uint8_t const* cmyk, uint8_t* bgr, JDIMENSION width) {
        for (JDIMENSION x = 0; x < width; x++, cmyk += 4, bgr += 3) {
            const int k = cmyk[3];
            bgr[2] = uint8_t(k - ((255 - cmyk[0]) * k >> 8));
            bgr[1] = uint8_t(k - ((255 - cmyk[1]) * k >> 8));
            bgr[0] = uint8_t(k - ((255 - cmyk[2]) * k >> 8));
        }
    }

    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    jpeg_source_mgr source{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    std::vector<uint8_t> row;
    bool finishing = false;
    bool ranOut = false;    // the data ran out: the source made up an end marker
    bool cutShort = false;  // picture data is missing: a scan needed bits past its end, or a restart marker
    bool covered = true;    // the scans read cover the whole picture
    uint32_t scanned = 0;   // the components seen in scans, one bit each
};

// A 16 x 16 grey picture of four flat 8 x 8 blocks, each of its own level, encoded as a JPEG: the blocks decode to
// their levels exactly, so that where each one ends up tells how a picture was turned and flipped.
constexpr int BLOCK_LEVELS[4] = {0, 80, 160, 240};  // top left, top right, bottom left, bottom right
std::vector<uint8_t> const& quadrantPicture() {
    static const std::vector<uint8_t> encoded = [] {
        cv::Mat grey(16, 16, CV_8UC1);
        for (int b = 0; b < 4; b++) grey(cv::Rect(8 * (b % 2), 8 * (b / 2), 8, 8)).setTo(BLOCK_LEVELS[b]);
        std::vector<uint8_t> out;
        cv::imencode(".jpg", grey, out, {cv::IMWRITE_JPEG_QUALITY, 100});
        return out;
    }();
    return encoded;
}

// Turns and flips `bgr` as the image library does a JPEG with these APP1 segments. The image library reads the
// orientation from them in its own way: it is asked, by decoding the four-block picture with the same segments
// in front, and the same turn and flip then applied here (each is a mere rearrangement of pixels).
void orientAsTheImageLibrary(std::vector<uint8_t> const& app1, cv::Mat& bgr) {
    if (app1.empty()) return;
    std::vector<uint8_t> const& plain = quadrantPicture();
    if (plain.size() < 2) return;
    // SOI, the segments, then the rest of the picture.
    std::vector<uint8_t> probe(plain.size() + app1.size());
    std::copy(plain.begin(), plain.begin() + 2, probe.begin());
    std::copy(app1.begin(), app1.end(), probe.begin() + 2);
    std::copy(plain.begin() + 2, plain.end(), probe.begin() + 2 + long(app1.size()));
    const cv::Mat turned = cv::imdecode(probe, cv::IMREAD_COLOR);
    if (turned.rows != 16 || turned.cols != 16) return;
    // Which block landed in each corner.
    cv::Mat found(2, 2, CV_8UC1);
    for (int corner = 0; corner < 4; corner++) {
        const int level = turned.at<cv::Vec3b>(4 + 8 * (corner / 2), 4 + 8 * (corner % 2))[0];
        int nearest = 0;
        for (int b = 1; b < 4; b++)
            if (std::abs(level - BLOCK_LEVELS[b]) < std::abs(level - BLOCK_LEVELS[nearest])) nearest = b;
        found.at<uint8_t>(corner / 2, corner % 2) = uint8_t(nearest);
    }
    const cv::Mat blocks = (cv::Mat_<uint8_t>(2, 2) << 0, 1, 2, 3);
    constexpr int NO_FLIP = 2;  // beside cv::flip's codes: 0 about the x axis, 1 about the y axis, -1 both
    for (bool transpose : {false, true}) {
        for (int flip : {NO_FLIP, 0, 1, -1}) {
            cv::Mat candidate = blocks.clone();
            if (transpose) cv::transpose(candidate, candidate);
            if (flip != NO_FLIP) cv::flip(candidate, candidate, flip);
            if (cv::countNonZero(candidate != found) != 0) continue;
            if (transpose) {
                cv::Mat swapped;
                cv::transpose(bgr, swapped);
                bgr = swapped;
            }
            if (flip != NO_FLIP) cv::flip(bgr, bgr, flip);
            return;
        }
    }
}

}  // namespace

JpegDecoding decodeJpeg(uint8_t const* data, size_t size, cv::Mat& bgr, JpegFrameCheck const& check,
                        std::string* refusal) {
    bgr.release();
    std::vector<uint8_t> app1;
    {
        Decompressor decompressor;
        switch (decompressor.run(data, size, bgr, check)) {
            case Decompressor::Ending::WHOLE:
                break;
            case Decompressor::Ending::CUT_SHORT:
                bgr.release();
                return JpegDecoding::CUT_SHORT;
            case Decompressor::Ending::REFUSED:
                bgr.release();
                if (refusal) *refusal = decompressor.refusal;
                return JpegDecoding::REFUSED;
            case Decompressor::Ending::FAILED:
                bgr.release();
                return JpegDecoding::FAILED;
        }
        app1.swap(decompressor.app1);
    }
    orientAsTheImageLibrary(app1, bgr);
    return JpegDecoding::DECODED;
}

}  // namespace Qelvaris
