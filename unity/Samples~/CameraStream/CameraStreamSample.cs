// Streams what a camera sees. Add this script to an empty GameObject in a
// scene that has a camera, and build for Android (see the package's README).
//
// A second camera, a copy of the scene's, renders into a 1280 x 960
// RenderTexture that CvchatCapture streams; the scene's camera goes on
// rendering to the screen. In the Editor nothing is streamed (the plugin
// runs only in an Android player), but the texture still fills: select the
// "Cvchat stream" texture while playing to see what a viewer would see.
using UnityEngine;

public class CameraStreamSample : MonoBehaviour
{
    // The camera whose view is streamed; empty: the main camera.
    [SerializeField]
    private Camera sourceCamera;

    private Camera streamCamera;
    private RenderTexture streamTexture;
    private CvchatCapture capture;
    private CvchatCaptureStatus shownStatus = CvchatCaptureStatus.Idle;

    private void Awake()
    {
        streamTexture = new RenderTexture(CvchatCapture.CaptureWidth, CvchatCapture.CaptureHeight, 24,
                                          RenderTextureFormat.ARGB32);
        streamTexture.name = "Cvchat stream";
        streamTexture.Create();
        streamCamera = new GameObject("Cvchat stream camera").AddComponent<Camera>();
        capture = gameObject.AddComponent<CvchatCapture>();
        // Replaces the texture the component made for itself.
        capture.CaptureTexture = streamTexture;
    }

    // The stream camera follows the source: its settings and its place.
    private void LateUpdate()
    {
        Camera source = sourceCamera != null ? sourceCamera : Camera.main;
        if (source != null)
        {
            streamCamera.CopyFrom(source);
        }
        streamCamera.targetTexture = streamTexture;
        if (capture != null && capture.Status != shownStatus)
        {
            shownStatus = capture.Status;
            Debug.Log("Cvchat stream: " + shownStatus);
        }
    }

    private void OnDestroy()
    {
        // The plugin lets go of the texture at once; only then is it freed.
        if (capture != null)
        {
            capture.CaptureTexture = null;
        }
        if (streamCamera != null)
        {
            Destroy(streamCamera.gameObject);
        }
        streamTexture.Release();
        Destroy(streamTexture);
    }
}
