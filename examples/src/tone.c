/* tone [NOTE...]: plays a short tune on sound device 0. Notes are a letter
 * A to G, an optional # and an octave 0 to 8 ("C4", "F#5"), or "-" for a
 * rest; each lasts a quarter of a second. Without notes it plays a rising
 * arpeggio. Under quoll-run --sound-dir DIR the sound lands in a WAV file in
 * DIR. */
#include <quoll.h>

#define RATE 22050
#define FRAMES_PER_NOTE (RATE / 4)
#define MAX_NOTES 64

static short g_Samples[FRAMES_PER_NOTE];

/* The note's frequency in Hz; 0 for a rest, -1 for a name that is no note. */
static double frequency(const char* pNote) {
  static const int kSemitone[7] = {9, 11, 0, 2, 4, 5, 7}; /* A B C D E F G from C */
  if (strcmp(pNote, "-") == 0) return 0;
  char c = pNote[0];
  if (c >= 'a' && c <= 'g') c -= 32;
  if (c < 'A' || c > 'G') return -1;
  int nSemi = kSemitone[c - 'A'];
  int i = 1;
  if (pNote[i] == '#') nSemi++, i++;
  else if (pNote[i] == 'b') nSemi--, i++;
  if (!isdigit(pNote[i]) || pNote[i + 1] != 0) return -1;
  int nMidi = 12 * (pNote[i] - '0' + 1) + nSemi;
  return 440.0 * pow(2.0, (nMidi - 69) / 12.0);
}

/* One note into g_Samples: a sine wave by the two-term recurrence
 * y[n] = 2 cos(w) y[n-1] - y[n-2], so the math library runs once a note,
 * with a short fade in and out against clicks. */
static void render(double dHz) {
  const double kTwoPi = 6.28318530717958647692;
  double w = kTwoPi * dHz / RATE;
  double k = 2 * cos(w), y1 = 0, y2 = -sin(w);
  for (int n = 0; n < FRAMES_PER_NOTE; n++) {
    double y = k * y1 - y2;
    y2 = y1;
    y1 = y;
    double env = 1;
    if (n < 400) env = n / 400.0;
    if (FRAMES_PER_NOTE - n < 800) env = (FRAMES_PER_NOTE - n) / 800.0;
    g_Samples[n] = dHz > 0 ? (short)(y2 * env * 12000) : 0;
  }
}

int main(int argc, char** argv, char** envp) {
  static const char* kTune[] = {"C4", "E4", "G4", "C5", "-", "G4", "C5"};
  const char** ppNotes = (const char**)argv + 1;
  int nNotes = argc - 1;
  (void)envp;
  if (nNotes == 0) {
    ppNotes = kTune;
    nNotes = (int)(sizeof kTune / sizeof kTune[0]);
  }
  if (nNotes > MAX_NOTES) {
    printf("tone: at most %d notes\n", MAX_NOTES);
    return 2;
  }
  double dHz[MAX_NOTES];
  for (int i = 0; i < nNotes; i++) {
    dHz[i] = frequency(ppNotes[i]);
    if (dHz[i] < 0) {
      printf("tone: not a note: %s (try C4, F#5 or -)\n", ppNotes[i]);
      return 2;
    }
  }
  char szDevice[SND_NAME_MAX];
  int nEvent = create_event("");
  int nSound = snd_open(0, nEvent > 0 ? (uint32_t)nEvent : 0);
  if (nSound < 0 || snd_enum(szDevice, 0) != 0) {
    printf("tone: sound device 0 cannot be opened\n");
    return 1;
  }
  if (snd_set_param(nSound, RATE, 16, 1, (uint32_t)(nNotes * FRAMES_PER_NOTE)) != 0) {
    printf("tone: the device does not take %d Hz, 16 bits, mono\n", RATE);
    snd_close(nSound);
    return 1;
  }
  printf("tone: playing %d notes on %s\n", nNotes, szDevice);
  for (int i = 0; i < nNotes; i++) {
    render(dHz[i]);
    if (snd_write(nSound, g_Samples, sizeof g_Samples) != (int)sizeof g_Samples) {
      printf("tone: the device refused note %d\n", i + 1);
      snd_close(nSound);
      return 1;
    }
    printf("%s ", ppNotes[i]);
    /* One note queued at a time: wait until it has been played. */
    if (nEvent > 0) wait_event(nEvent, 2000);
  }
  snd_close(nSound);
  if (nEvent > 0) close_event(nEvent);
  printf("\ntone: done, %d ms of sound\n", nNotes * 250);
  return 0;
}
