// What ImageJ makes of a TIFF: opened with ij.IJ.openImage, headless, as a
// user's File > Open would, and told one "key=value" line at a time, texts
// past ASCII as Java's escapes of a UTF-16 unit, a backslash, u and four hex
// digits (the JVM's console may have no UTF-8).  Then one
// line per image of the stack, in ImageJ's order (z fastest, then t): its
// raw values and its calibrated ones.
//
//   java -Djava.awt.headless=true -cp ij.jar:FOLDER ImageJCheck FILE
import ij.IJ;
import ij.ImagePlus;
import ij.ImageStack;
import ij.measure.Calibration;
import ij.process.ImageProcessor;

public class ImageJCheck {
    static String ascii(String text) {
        StringBuilder out = new StringBuilder();
        for (char c : text.toCharArray()) {
            if (c >= 0x20 && c < 0x7F && c != '\\') out.append(c);
            else out.append(String.format("\\u%04X", (int) c));
        }
        return out.toString();
    }

    public static void main(String[] args) {
        ImagePlus image = IJ.openImage(args[0]);
        if (image == null) {
            System.out.println("opened=false");
            System.exit(2);
        }
        Calibration cal = image.getCalibration();
        System.out.println("opened=true");
        System.out.println("unit=" + ascii(cal.getUnit()));
        System.out.println("pixelWidth=" + cal.pixelWidth);
        System.out.println("pixelHeight=" + cal.pixelHeight);
        System.out.println("pixelDepth=" + cal.pixelDepth);
        System.out.println("xOrigin=" + cal.xOrigin);
        System.out.println("yOrigin=" + cal.yOrigin);
        System.out.println("zOrigin=" + cal.zOrigin);
        System.out.println("frameInterval=" + cal.frameInterval);
        System.out.println("timeUnit=" + ascii(cal.getTimeUnit()));
        System.out.println("valueUnit=" + ascii(cal.getValueUnit()));
        System.out.println("function=" + cal.getFunction());
        System.out.println("calibrated=" + cal.calibrated());
        System.out.println("slices=" + image.getNSlices());
        System.out.println("frames=" + image.getNFrames());
        System.out.println("channels=" + image.getNChannels());
        System.out.println("bitDepth=" + image.getBitDepth());
        System.out.println("width=" + image.getWidth());
        System.out.println("height=" + image.getHeight());
        ImageStack stack = image.getStack();
        for (int k = 1; k <= stack.getSize(); k++) {
            ImageProcessor plane = stack.getProcessor(k);
            StringBuilder raw = new StringBuilder("raw");
            StringBuilder values = new StringBuilder("value");
            for (int y = 0; y < plane.getHeight(); y++)
                for (int x = 0; x < plane.getWidth(); x++) {
                    float value = plane.getf(x, y);
                    raw.append(' ').append(value);
                    values.append(' ').append(image.getBitDepth() == 32 ? value : cal.getCValue((int) value));
                }
            System.out.println(raw);
            System.out.println(values);
        }
    }
}
