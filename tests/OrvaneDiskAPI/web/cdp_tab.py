"""A tab of a headless chromium, driven over the DevTools protocol."""
import asyncio
import base64
import json
import time
import urllib.request

import websockets


class Tab:
    def __init__(self, ws):
        self.ws = ws
        self.next = 0
        self.dialogs = []
        self.pending = {}

    @classmethod
    async def open(cls, port, base):
        req = urllib.request.Request("http://127.0.0.1:%d/json/new?about:blank" % port, method="PUT")
        info = json.loads(urllib.request.urlopen(req, timeout=30).read())
        tab = cls(await websockets.connect(info["webSocketDebuggerUrl"], max_size=64 << 20))
        tab.base = base
        asyncio.ensure_future(tab.reader())
        await tab.call("Page.enable")
        await tab.call("Runtime.enable")
        return tab

    async def reader(self):
        async for text in self.ws:
            message = json.loads(text)
            if "id" in message and message["id"] in self.pending:
                self.pending.pop(message["id"]).set_result(message)
            elif message.get("method") == "Page.javascriptDialogOpening":
                self.dialogs.append(message["params"].get("message"))
                await self.ws.send(json.dumps({"id": 0, "method": "Page.handleJavaScriptDialog",
                                               "params": {"accept": True}}))

    async def call(self, method, **params):
        self.next += 1
        future = asyncio.get_event_loop().create_future()
        self.pending[self.next] = future
        await self.ws.send(json.dumps({"id": self.next, "method": method, "params": params}))
        return (await asyncio.wait_for(future, 60)).get("result", {})

    async def js(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        return result.get("result", {}).get("value")

    async def until(self, expression, seconds=30):
        end = time.time() + seconds
        while time.time() < end:
            try:
                if await self.js(expression):
                    return True
            except Exception:
                pass
            await asyncio.sleep(0.1)
        return False

    async def go(self, page):
        await self.call("Page.navigate", url=self.base + "/" + page)
        return await self.until("document.readyState === 'complete' && location.pathname.endsWith('/%s')" % page)

    async def shot(self, path):
        # A background tab paints nothing to capture.
        await self.call("Page.bringToFront")
        data = await self.call("Page.captureScreenshot", format="png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data["data"]))


