// Drives libcvchat-lib.so from Unity on Android: hands it the texture to
// capture, starts the capture on the render thread and stops it again.
using System;
using System.Collections;
using System.Runtime.InteropServices;
using UnityEngine;
using UnityEngine.Rendering;

public class CvchatCapture : MonoBehaviour
{
    // The plugin captures exactly this size, whatever texture it is given.
    public const int CaptureWidth = 1280;
    public const int CaptureHeight = 960;

    // The texture to capture. Leave empty to have one made; a texture given
    // here must be 1280 x 960 and is never released by this script.
    [SerializeField]
    private RenderTexture captureTexture;

    [DllImport("cvchat-lib")]
    private static extern void SetCaptureTexture(IntPtr texture);

    [DllImport("cvchat-lib")]
    private static extern IntPtr InitCaptureCtx();

    [DllImport("cvchat-lib")]
    private static extern void ExitCapture();

    private bool ownsTexture;
    private IntPtr passedTexture = IntPtr.Zero;
    private bool captureStarted;
    private Coroutine startRoutine;

    // Render into this texture (set a camera's targetTexture to it, or
    // Graphics.Blit into it). Setting another texture while capturing
    // switches the capture to it; null pauses the capture.
    public RenderTexture CaptureTexture
    {
        get { return captureTexture; }
        set { SwitchTexture(value); }
    }

    private void OnEnable()
    {
        if (Application.platform != RuntimePlatform.Android)
        {
            Debug.LogWarning("CvchatCapture: the plugin runs only in an Android player; disabled");
            enabled = false;
            return;
        }
        // The plugin records the host's EGL context; Vulkan has none.
        if (SystemInfo.graphicsDeviceType != GraphicsDeviceType.OpenGLES3)
        {
            Debug.LogError("CvchatCapture: needs the OpenGLES3 graphics API; disabled");
            enabled = false;
            return;
        }
        if (!PrepareTexture())
        {
            enabled = false;
            return;
        }
        PassTextureIfChanged();
        startRoutine = StartCoroutine(StartCaptureAtEndOfFrame());
    }

    private void Update()
    {
        // A lost texture (for example after the app was paused) comes back
        // as a new native object, which the plugin must be told about.
        if (captureTexture != null && !captureTexture.IsCreated())
        {
            captureTexture.Create();
            PassTextureIfChanged();
        }
    }

    private void OnApplicationPause(bool paused)
    {
        if (!paused && captureTexture != null)
        {
            PassTextureIfChanged();
        }
    }

    private void OnDisable()
    {
        StopCapture();
    }

    private void OnApplicationQuit()
    {
        StopCapture();
    }

    private void OnDestroy()
    {
        StopCapture();
        ReleaseOwnedTexture();
        captureTexture = null;
    }

    private void SwitchTexture(RenderTexture texture)
    {
        if (texture == captureTexture)
        {
            return;
        }
        if (texture != null && !HasCaptureSize(texture))
        {
            return;
        }
        RenderTexture previous = captureTexture;
        bool ownedPrevious = ownsTexture;
        captureTexture = texture;
        ownsTexture = false;
        if (isActiveAndEnabled)
        {
            if (texture == null)
            {
                SetCaptureTexture(IntPtr.Zero);
                passedTexture = IntPtr.Zero;
            }
            else
            {
                if (!texture.IsCreated())
                {
                    texture.Create();
                }
                PassTextureIfChanged();
            }
        }
        // Only now that the plugin has the new texture is the old one freed.
        if (ownedPrevious && previous != null)
        {
            previous.Release();
            Destroy(previous);
        }
    }

    private static bool HasCaptureSize(RenderTexture texture)
    {
        if (texture.width == CaptureWidth && texture.height == CaptureHeight)
        {
            return true;
        }
        Debug.LogError("CvchatCapture: the capture texture must be " + CaptureWidth + " x " +
                       CaptureHeight + ", not " + texture.width + " x " + texture.height);
        return false;
    }

    private void ReleaseOwnedTexture()
    {
        if (ownsTexture && captureTexture != null)
        {
            captureTexture.Release();
            Destroy(captureTexture);
        }
        ownsTexture = false;
    }

    private bool PrepareTexture()
    {
        if (captureTexture == null)
        {
            captureTexture = new RenderTexture(CaptureWidth, CaptureHeight, 24, RenderTextureFormat.ARGB32);
            captureTexture.name = "CvchatCapture";
            ownsTexture = true;
        }
        else if (!HasCaptureSize(captureTexture))
        {
            return false;
        }
        if (!captureTexture.IsCreated())
        {
            captureTexture.Create();
        }
        return true;
    }

    // GetNativeTexturePtr waits for the render thread, so it is called only
    // at start and after the texture was recreated, never per frame.
    private void PassTextureIfChanged()
    {
        IntPtr native = captureTexture.GetNativeTexturePtr();
        if (native != passedTexture)
        {
            SetCaptureTexture(native);
            passedTexture = native;
        }
    }

    // The rendering event must run on the render thread with Unity's EGL
    // context current: issue it once, after this frame's rendering.
    private IEnumerator StartCaptureAtEndOfFrame()
    {
        yield return new WaitForEndOfFrame();
        GL.IssuePluginEvent(InitCaptureCtx(), 0);
        captureStarted = true;
        startRoutine = null;
    }

    private void StopCapture()
    {
        if (startRoutine != null)
        {
            StopCoroutine(startRoutine);
            startRoutine = null;
        }
        if (!captureStarted)
        {
            return;
        }
        // The event issued above may still be queued for the render thread;
        // GetNativeTexturePtr waits for it, so the stop cannot overtake the
        // start and leave a capture running.
        if (captureTexture != null)
        {
            captureTexture.GetNativeTexturePtr();
        }
        ExitCapture();
        captureStarted = false;
        passedTexture = IntPtr.Zero;
    }
}
