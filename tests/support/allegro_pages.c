/* Writes every page of a FLIC file as Allegro 4's FLI player shows it:
 * width x height palette indices, then 768 bytes of red, green, blue at the
 * player's 6-bit precision (0..63). A reference decoder for the tests; it
 * prints "width height frames" on stdout and steps through as many frames
 * as the header counts. When the player fails, the pages before the failing
 * one are written, and stderr says which frame failed ("frame N: message",
 * 1-based; frame 0 is the open). No display is opened. The ring frame is
 * not read: looping, the player starts again from the first frame. */
#include <allegro.h>
#include <errno.h>
#include <stdio.h>

/* The player counts its playing time with a timer interrupt, which needs a
 * system driver and so a display. The frames are stepped here one call at a
 * time, without waiting: these two stand in for Allegro's own (the shared
 * library calls them through its symbol table) and install nothing. */
int install_int_ex(void (*proc)(void), long speed)
{
    (void)proc;
    (void)speed;
    return 0;
}

void remove_int(void (*proc)(void)) { (void)proc; }

int main(int argc, char **argv)
{
    FILE *in, *out;
    unsigned char head[12];
    int frames, n, y;

    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE OUT\n", argv[0]);
        return 2;
    }
    in = fopen(argv[1], "rb");
    if (!in || fread(head, 1, sizeof head, in) != sizeof head) {
        fprintf(stderr, "frame 0: cannot read the header\n");
        return 1;
    }
    fclose(in);
    frames = head[6] | head[7] << 8;
    if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0) {
        fprintf(stderr, "frame 0: Allegro does not start: %s\n", allegro_error);
        return 1;
    }
    if (open_fli(argv[1]) != FLI_OK) {
        fprintf(stderr, "frame 0: open_fli fails\n");
        return 1;
    }
    printf("%d %d %d\n", fli_bitmap->w, fli_bitmap->h, frames);
    fflush(stdout);
    out = fopen(argv[2], "wb");
    if (!out) {
        fprintf(stderr, "frame 0: cannot write %s\n", argv[2]);
        return 1;
    }
    for (n = 1; n <= frames; n++) {
        const int r = next_fli_frame(0);
        if (r != FLI_OK) {
            fprintf(stderr, "frame %d: next_fli_frame gives %s\n", n,
                    r == FLI_EOF ? "the end of the file" : r == FLI_ERROR ? "an error" : "another result");
            fclose(out);
            return 1;
        }
        for (y = 0; y < fli_bitmap->h; y++)
            fwrite(fli_bitmap->line[y], 1, (size_t)fli_bitmap->w, out);
        for (y = 0; y < 256; y++) {
            const unsigned char rgb[3] = {fli_palette[y].r, fli_palette[y].g, fli_palette[y].b};
            fwrite(rgb, 1, 3, out);
        }
    }
    close_fli();
    fclose(out);
    return 0;
}
END_OF_MAIN()
